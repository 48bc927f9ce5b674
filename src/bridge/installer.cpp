/*
 * Trims an installer URL, checks its scheme and starts an opener program on it, then watches that
 * program for a limited time. The child is polled rather than waited for, so that both a deadline
 * and the shared g_stop_waiting flag can end the wait. A child that outlives the wait is left
 * running and handed to a detached thread that reaps it.
 */
#include "bridge/installer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace chorvia {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when invalid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  // The caller guarantees that `i` is inside the text; the bytes after the first are checked
  // below.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  // The lead byte gives the length; a continuation byte (0x80 to 0xBF) cannot start a sequence and
  // yields 0.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte. For U+3000, bytes E3 80 80, len is 3 and the mask
  // 0x0F, which leaves 3; two shifts by six then give 0x3000.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// Length of the UTF-8 sequence that ends at `end` (exclusive), or 0.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t& out) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto b = static_cast<unsigned char>(s[end - len]);
    // Steps back over continuation bytes to the first other byte, then requires the sequence to
    // end exactly at `end`. For "a" followed by a stray 0x80, decoding at "a" gives length 1
    // instead of 2, so the result is 0.
    if ((b & 0xC0) != 0x80) return decode_at(s, end - len, out) == len ? len : 0;
  }
  return 0;
}

// Set once and not cleared here, so later waits are cut short as well.
std::atomic<bool> g_stop_waiting{false};

// The environment handed to a URL opener: ours without the variables that
// configure the browser engine (QTWEBENGINE_*).
std::vector<std::string> opener_environment(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QTWEBENGINE_")) continue;
    out.emplace_back(entry);
  }
  return out;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  char32_t c;
  // Both loops stop at the first invalid or non-space sequence. A text of white space alone moves
  // `begin` up to `end`, which skips the second loop and returns an empty string.
  while (begin < end) {
    auto n = decode_at(text, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    auto n = decode_before(text.substr(0, end), end, c);
    if (n == 0 || !is_white_space(c)) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

bool installer_url_scheme_ok(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

void stop_waiting_for_url_openers() { g_stop_waiting = true; }

bool open_url_with(const std::string& program, const std::string& url, int wait_ms) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  std::vector<std::string> env = opener_environment(environ);
  std::vector<char*> envp;
  // The pointers refer into the strings of `env`, so `env` must be complete before this loop and
  // stay alive and unchanged until the spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A child killed by a signal has no exit code and counts as a failure.
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0) return false;
    // Checked after the poll, so even a wait of 0 ms looks at the child once. A stop request is
    // noticed at the next round, about 20 ms later.
    if (std::chrono::steady_clock::now() >= deadline || g_stop_waiting) {
      // Still running: the opener has taken over. Reap it in the background;
      // the reaper holds nothing but the process id.
      std::thread([pid] {
        int st;
        waitpid(pid, &st, 0);
      }).detach();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Outcome install_native_desktop_update(const std::string& installer_url, const std::string& opener) {
  // Trimming comes first because the scheme check looks at the very first bytes; the trimmed text
  // is also what the opener receives.
  auto url = trim_unicode_whitespace(installer_url);
  if (!installer_url_scheme_ok(url)) return CommandError{"Invalid installer URL scheme"};
  if (!open_url_with(opener, url)) return CommandError{"Could not open installer URL in default browser"};
  return nlohmann::json(nullptr);
}

}  // namespace chorvia
