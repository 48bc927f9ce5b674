/*
 * Builds the list of things that can be captured: the screen first, then the windows that pass the
 * title and size filters, in the order the view gives them. Snapshots are taken on the calling
 * thread, because the view serves one thread, and only the thumbnail encoding goes through
 * SharedTasks to the poster's workers. Those tasks write straight into the list's elements, so
 * finish() has to run before the list is handed over. Titles and program names pass through a
 * lossy UTF-8 decoder, which leaves valid text for the JSON answer.
 */
#include "capture/desktop_sources.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "capture/image_codec.h"

namespace chorvia::capture {
namespace {

constexpr std::uint32_t kMinWidth = 160;
constexpr std::uint32_t kMinHeight = 120;
constexpr std::size_t kMaxTitleUnits = 511;  // UTF-16 units
constexpr char32_t kReplacement = 0xFFFD;

// Does not test for surrogates or values above U+10FFFF; callers pass only what
// decode_utf8_lossy() yields or U+FFFD, so neither occurs.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes UTF-8, replacing each maximal ill-formed subsequence by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += b;
      ++i;
      continue;
    }
    int need;
    char32_t c;
    // These bounds narrow only the first continuation byte and are widened again after it. They
    // reject overlong forms (E0 80 80) and values above U+10FFFF (F4 90 80 80).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      unsigned char cb = byte(j);
      if (cb < lo || cb > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
      c = (c << 6) | (cb & 0x3F);
    }
    out += ok ? c : kReplacement;
    // A byte that broke the sequence is not consumed: E2 82 41 gives one U+FFFD, and then 41 is
    // read afresh as "A".
    i = j;  // past the valid sequence, or past the maximal ill-formed prefix
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// With no view or an unreadable size the entry is still listed, as 0x0; the caller then takes no
// snapshot for it.
DesktopSource screen_entry(DesktopView* view) {
  DesktopSource s;
  s.id = "monitor:0";
  s.app_name = "Screen 1";
  s.is_window = false;
  if (view) {
    if (auto size = view->primary_screen_size()) {
      s.width = size->width;
      s.height = size->height;
    }
  }
  s.name = "Main Display (" + std::to_string(s.width) + "x" + std::to_string(s.height) + ")";
  return s;
}

}  // namespace

// Trims after the cut, so leading blanks count towards the 511 units and a cut title does not end
// in blanks.
std::string listed_title(std::string_view raw) {
  std::u32string cps = decode_utf8_lossy(raw);
  // Cut after 511 UTF-16 units; a pair that would be split leaves its first
  // half, which decodes as U+FFFD.
  std::size_t units = 0, keep = 0;
  bool split_pair = false;
  for (; keep < cps.size(); ++keep) {
    std::size_t n = cps[keep] >= 0x10000 ? 2 : 1;
    if (units + n > kMaxTitleUnits) {
      // After 510 units a two-unit character does not fit but one unit is left, so the pair is
      // split; after 511 units the cut falls cleanly between characters.
      split_pair = units < kMaxTitleUnits;
      break;
    }
    units += n;
  }
  cps.resize(keep);
  if (split_pair) cps += kReplacement;

  std::size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t k = b; k < e; ++k) append_utf8(out, cps[k]);
  return out;
}

bool window_qualifies(const WindowInfo& w) {
  if (!w.mapped || w.iconic) return false;
  if (w.override_redirect || w.auxiliary_type || w.on_other_desktop) return false;
  return w.width >= kMinWidth && w.height >= kMinHeight;
}

bool is_excluded_title(std::string_view t) {
  return t == "Settings" || t == "Program Manager" || t == "Windows Input Experience";
}

// "/usr/bin/viewer.bin" gives "viewer" and "/opt/.tool" gives ".tool"; a path of only slashes
// leaves no name and falls back to "Application".
std::string app_name_from_path(const std::optional<std::string>& path) {
  if (!path || path->empty()) return "Application";
  std::string_view p = *path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "Application";
  auto dot = name.rfind('.');
  // A leading dot starts the name, not an extension.
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.empty()) return "Application";
  std::string out;
  for (char32_t c : decode_utf8_lossy(stem)) append_utf8(out, c);
  return out;
}

namespace {

// Tasks shared between the listing thread and pool workers: each posted
// runner takes one task if any is left; finish() runs what is left on the
// calling thread and then waits only for tasks already running.
class SharedTasks {
 public:
  explicit SharedTasks(const TaskPoster& post) : post_(post), state_(std::make_shared<State>()) {}

  // Without a poster the task runs at once on the calling thread. Otherwise it is queued before
  // its runner is posted, so a runner that starts immediately can find it. The runner shares
  // ownership of the state: one that starts after finish() has returned meets an empty queue, not
  // a destroyed object.
  void add(std::function<void()> task) {
    if (!post_) {
      task();
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->queue.push_back(std::move(task));
    }
    post_([state = state_] { state->run_one(); });
  }

  // Completes even if the poster's workers never get to a runner, because the calling thread
  // drains the queue itself. The wait covers tasks that workers have already taken, which still
  // write into the caller's data.
  void finish() {
    while (state_->run_one()) {
    }
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    int running = 0;

    bool run_one() {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return false;
        task = std::move(queue.front());
        queue.pop_front();
        // Counted under the same lock as the removal, so finish() can't see an empty queue and a
        // zero count while a taken task has yet to run.
        ++running;
      }
      task();
      std::lock_guard lock(mutex);
      if (--running == 0) idle.notify_all();
      return true;
    }
  };

  // Held by reference, so the poster must outlive this object.
  const TaskPoster& post_;
  std::shared_ptr<State> state_;
};

// Makes the thumbnail of `snap` into `out` (a stable element of the answer).
void add_thumbnail(SharedTasks& tasks, std::optional<RgbaImage> snap, std::optional<std::string>& out) {
  if (!snap) return;
  // std::function needs a copyable callable; the shared pointer lets copies of the task share one
  // pixel buffer.
  tasks.add([snap = std::make_shared<RgbaImage>(std::move(*snap)), &out] { out = make_thumbnail_data_url(*snap); });
}

}  // namespace

std::vector<DesktopSource> list_desktop_sources(DesktopView* view, const TaskPoster& post) {
  // Elements are never moved once a thumbnail task may write into them.
  std::deque<DesktopSource> out;
  SharedTasks tasks(post);
  out.push_back(screen_entry(view));
  if (view && out.front().width >= 1 && out.front().height >= 1)
    add_thumbnail(tasks, view->screen_snapshot(), out.front().thumbnail);
  if (view) {
    for (const WindowInfo& w : view->top_level_windows()) {
      if (!w.mapped || w.iconic) continue;
      if (!w.title || w.title->empty()) continue;
      std::string title = listed_title(*w.title);
      // A title of nothing but white space is empty only after trimming, hence this second test.
      if (title.empty() || is_excluded_title(title)) continue;
      if (!window_qualifies(w)) continue;
      DesktopSource& s = out.emplace_back();
      s.id = "window:" + std::to_string(w.handle);
      s.name = std::move(title);
      s.app_name = app_name_from_path(view->executable_path(w.handle));
      s.is_window = true;
      s.width = w.width;
      s.height = w.height;
      add_thumbnail(tasks, view->window_snapshot(w.handle), s.thumbnail);
    }
  }
  // Must come before the elements are moved out: until it returns, workers may still be writing
  // thumbnails into them.
  tasks.finish();
  return {std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())};
}

nlohmann::ordered_json to_ordered_json(const std::vector<DesktopSource>& sources) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : sources) {
    nlohmann::ordered_json o;
    o["id"] = s.id;
    o["name"] = s.name;
    o["app_name"] = s.app_name;
    o["is_window"] = s.is_window;
    o["width"] = s.width;
    o["height"] = s.height;
    // A missing thumbnail is written as null, so the key is present in every entry.
    o["thumbnail"] = s.thumbnail ? nlohmann::ordered_json(*s.thumbnail) : nlohmann::ordered_json(nullptr);
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace chorvia::capture
