/*
 * Exercises the path of a page command from its name and JSON arguments to its answer. Once the
 * router has accepted the name, the caller's origin and the arguments, a body runs, and its
 * outcome reaches a resolver that records it. Fake bodies note their calls and arguments, and a
 * hand-cranked runtime holds asynchronous work until it is told to run, so tests can look at the
 * state in between. The argument text parser, with its size and depth limits, is tested directly,
 * and refusals are fed to the router by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/args.h"
#include "bridge/command_table.h"
#include "bridge/router.h"
#include "common/shell_config.h"

using namespace chorvia;
using nlohmann::json;

namespace {

// A new command has to be added here, and the totals checked below, 16 body calls and 7
// synchronous commands, follow from this list.
const char* kAllNames[] = {
    "get_desktop_sources",     "start_desktop_capture",    "start_desktop_h264_capture",
    "get_latest_desktop_frame", "get_desktop_audio_chunk",  "stop_desktop_capture",
    "get_native_shell_version", "install_native_desktop_update", "open_spotify_login",
    "check_spotify_cookie",    "cobrowse_open",            "cobrowse_navigate",
    "cobrowse_set_bounds",     "cobrowse_set_visible",     "cobrowse_eval",
    "cobrowse_close"};

// Kept outside the resolver, which the invocation owns, so the result can still be read once both
// are gone. The count tells no answer from one and from several; text holds either raw bytes or a
// rejection, told apart by ok and bytes.
struct Answer {
  int count = 0;
  bool ok = false;
  bool bytes = false;
  json value;
  std::string text;
};

class RecordingResolver : public Resolver {
 public:
  explicit RecordingResolver(Answer& a) : a_(a) {}
  void resolve(const json& v) override { ++a_.count, a_.ok = true, a_.value = v; }
  void resolve_bytes(std::string b) override { ++a_.count, a_.ok = true, a_.bytes = true, a_.text = std::move(b); }
  void reject(const std::string& t) override { ++a_.count, a_.ok = false, a_.text = t; }

 private:
  Answer& a_;
};

// Bodies that record what they were called with.
class FakeBodies : public CommandBodies {
 public:
  // Names in call order; an empty list is how tests show that a refused command did not reach its
  // body.
  std::vector<std::string> calls;
  // This and the fields below keep the arguments of the latest call only.
  CaptureStartArgs capture;
  H264CaptureStartArgs h264;
  CoBrowseRect rect;
  std::string text;
  bool flag = false;

  Outcome get_desktop_sources() override { return rec("get_desktop_sources", json::array()); }
  Outcome start_desktop_capture(const CaptureStartArgs& a) override {
    capture = a;
    return rec("start_desktop_capture", 8766);
  }
  Outcome start_desktop_h264_capture(const H264CaptureStartArgs& a) override {
    h264 = a;
    return rec("start_desktop_h264_capture", "h264-sfu");
  }
  Outcome get_latest_desktop_frame() override {
    calls.push_back("get_latest_desktop_frame");
    // The length is explicit because the data ends in a zero byte, which the constructor for C
    // strings would drop.
    return RawBytes{std::string("\xff\xd8\x00", 3)};
  }
  Outcome get_desktop_audio_chunk() override { return rec("get_desktop_audio_chunk", nullptr); }
  Outcome stop_desktop_capture() override { return rec("stop_desktop_capture", nullptr); }
  Outcome get_native_shell_version() override { return rec("get_native_shell_version", 9); }
  Outcome install_native_desktop_update(const std::string& u) override {
    text = u;
    calls.push_back("install_native_desktop_update");
    return CommandError{"Invalid installer URL scheme"};
  }
  Outcome open_spotify_login() override { return rec("open_spotify_login", nullptr); }
  Outcome check_spotify_cookie() override { return rec("check_spotify_cookie", false); }
  Outcome cobrowse_open(const std::string& u, const CoBrowseRect& r) override {
    text = u, rect = r;
    return rec("cobrowse_open", nullptr);
  }
  Outcome cobrowse_navigate(const std::string& u) override {
    text = u;
    return rec("cobrowse_navigate", nullptr);
  }
  Outcome cobrowse_set_bounds(const CoBrowseRect& r) override {
    rect = r;
    return rec("cobrowse_set_bounds", nullptr);
  }
  Outcome cobrowse_set_visible(bool v) override {
    flag = v;
    return rec("cobrowse_set_visible", nullptr);
  }
  Outcome cobrowse_eval(const std::string& js) override {
    text = js;
    return rec("cobrowse_eval", nullptr);
  }
  Outcome cobrowse_close() override { return rec("cobrowse_close", nullptr); }

 private:
  // Gives every body that uses it a JSON outcome, so a nullptr argument becomes a JSON null
  // answer, not a missing one.
  Outcome rec(const char* name, json v) {
    calls.push_back(name);
    return v;
  }
};

// Runs async tasks when asked, so tests can see that dispatch returned first.
class ManualRuntime : public AsyncRuntime {
 public:
  std::vector<std::function<void()>> tasks;
  // Counts ordered posts only; both kinds share one list and run in posting order.
  int ordered = 0;
  void post(std::function<void()> t) override { tasks.push_back(std::move(t)); }
  void post_ordered(std::function<void()> t) override {
    ++ordered;
    tasks.push_back(std::move(t));
  }
  void run_all() {
    // Takes the list out before running it, so a task that posts another does not change the
    // vector being walked; the new task waits for the next run_all.
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
};

struct Dispatched {
  bool handled;
  Answer answer;
};

// Sends one command through the router and then runs whatever it posted, so synchronous and
// asynchronous commands both have their answer on return. By default the caller has the page's own
// origin and the argument text was not refused.
Dispatched dispatch(FakeBodies& bodies, ManualRuntime& rt, const std::string& name, json args,
                    std::string origin = std::string(kOwnOrigin), std::string args_refusal = {}) {
  Dispatched d{};
  Invocation inv{name, std::move(args), origin, std::make_unique<RecordingResolver>(d.answer), std::move(args_refusal)};
  d.handled = dispatch_command(inv, bodies, rt, std::string(kOwnOrigin));
  // Has to happen before the return, because the resolver inside a posted task refers to the local
  // d.answer.
  rt.run_all();
  return d;
}

}  // namespace

TEST(CommandTable, MatchesEveryNameExactly) {
  for (const char* n : kAllNames) {
    auto id = match_command(n);
    ASSERT_TRUE(id) << n;
    // The way back from id to name also catches two names that share one id.
    EXPECT_EQ(command_name(*id), n);
  }
}

TEST(CommandTable, RejectsNearMisses) {
  const char* misses[] = {
      "",
      "get_sources",                     // 11 bytes
      "cobrowse_ope",                    // 12 bytes
      "install_native_desktop_update_",  // 30 bytes
      "Get_native_shell_version",        // one upper-case letter
      "get_native_shell_versioN",
      "COBROWSE_OPEN",
      "cobrowse_opex",                   // right length, wrong bytes
      "get_desktop",                     // prefix
      "get_desktop_sources ",            // trailing space
      std::string("cobrowse_open\0", 14).c_str(),
  };
  for (const char* n : misses) EXPECT_FALSE(match_command(n)) << "'" << n << "'";
  // The view carries its length of 15, so the zero byte does not end it: a match has to cover the
  // whole name, not just the first 13 bytes.
  EXPECT_FALSE(match_command(std::string_view("cobrowse_eval\0x", 15)));
}

TEST(Router, SyncAndAsyncKinds) {
  int sync = 0;
  for (const char* n : kAllNames)
    if (command_kind(*match_command(n)) == CommandKind::sync) ++sync;
  EXPECT_EQ(sync, 7);
  EXPECT_EQ(command_kind(CommandId::install_native_desktop_update), CommandKind::async);
}

TEST(Router, UnknownNamesAndForeignCallersAreNotHandled) {
  FakeBodies bodies;
  ManualRuntime rt;
  // The origin is compared as a whole: an added suffix, a port, other letter case or an empty
  // origin all count as foreign.
  struct Case {
    std::string name, origin;
  } cases[] = {
      {"no_such_command", std::string(kOwnOrigin)},
      {"get_native_shell_version", "https://evil.example"},
      {"get_native_shell_version", "chorvia://app.evil"},
      {"get_native_shell_version", "chorvia://app:8080"},
      {"get_native_shell_version", "CHORVIA://app"},
      {"get_native_shell_version", ""},
      {"install_native_desktop_update", "http://127.0.0.1:3000"},
  };
  for (const auto& c : cases) {
    auto d = dispatch(bodies, rt, c.name, json::object(), c.origin);
    EXPECT_FALSE(d.handled) << c.name << " from " << c.origin;
    EXPECT_EQ(d.answer.count, 0) << "an unhandled invocation stays unanswered for the caller to reject";
  }
  EXPECT_TRUE(bodies.calls.empty());
  EXPECT_EQ(command_not_found_text("foo"), "command `foo` not found");
}

TEST(Router, AnswersEachInvocationOnce) {
  FakeBodies bodies;
  ManualRuntime rt;
  for (const char* n : kAllNames) {
    // One object with the keys of all commands serves each of them, since unknown keys are
    // ignored. The installer body answers with an error, which counts as an answer too.
    json args = {{"sourceId", "monitor:0"}, {"fps", 30}, {"res", 720}, {"ingestUrl", "ws://h/"},
                 {"installerUrl", "https://x/"}, {"url", "https://x/"}, {"x", 1}, {"y", 2},
                 {"width", 3}, {"height", 4}, {"visible", true}, {"js", "1"}};
    auto d = dispatch(bodies, rt, n, args);
    EXPECT_TRUE(d.handled) << n;
    EXPECT_EQ(d.answer.count, 1) << n;
  }
  EXPECT_EQ(bodies.calls.size(), 16u);
}

TEST(Router, AsyncCommandsRunOnTheRuntime) {
  FakeBodies bodies;
  ManualRuntime rt;
  Answer a;
  // Built by hand because the dispatch helper runs the posted tasks before it returns, which would
  // hide the moment when nothing has been answered yet.
  Invocation inv{"check_spotify_cookie", json::object(), std::string(kOwnOrigin),
                 std::make_unique<RecordingResolver>(a), {}};
  ASSERT_TRUE(dispatch_command(inv, bodies, rt, std::string(kOwnOrigin)));
  EXPECT_EQ(a.count, 0) << "async command must not run inline";
  EXPECT_EQ(rt.tasks.size(), 1u);
  rt.run_all();
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.value, json(false));
}

// The co-browse commands act on one view, so they must reach it in the
// page's order even on a pool of several workers.
TEST(Router, CoBrowseCommandsRunInOrder) {
  FakeBodies bodies;
  ManualRuntime rt;
  (void)dispatch(bodies, rt, "cobrowse_close", json::object());
  (void)dispatch(bodies, rt, "cobrowse_eval", json{{"js", "1"}});
  EXPECT_EQ(rt.ordered, 2);
  (void)dispatch(bodies, rt, "check_spotify_cookie", json::object());
  EXPECT_EQ(rt.ordered, 2);
  for (const char* n : kAllNames) {
    auto id = match_command(n);
    ASSERT_TRUE(id);
    EXPECT_EQ(command_runs_in_order(*id), std::string(n).starts_with("cobrowse_")) << n;
  }

  auto pool = make_thread_pool_runtime(4);
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> unordered_running{0};
  // The ordered task captures i by value, as the loop variable may have moved on when the task
  // runs. Every seventh one sleeps for 200 microseconds, so with four workers a later one could
  // overtake it if ordering failed.
  for (int i = 0; i < 200; ++i) {
    pool->post([&] { unordered_running++; });
    pool->post_ordered([&, i] {
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard lock(m);
      seen.push_back(i);
    });
  }
  // Must come before the checks: it waits for the workers, whose tasks refer to the locals here.
  // All 200 entries have to be present, so queued tasks are run at shutdown, not dropped.
  pool.reset();  // joins
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(unordered_running.load(), 200);
}

TEST(Router, RawBytesAndErrorsReachTheResolver) {
  FakeBodies bodies;
  ManualRuntime rt;
  auto frame = dispatch(bodies, rt, "get_latest_desktop_frame", nullptr);
  EXPECT_TRUE(frame.answer.ok && frame.answer.bytes);
  EXPECT_EQ(frame.answer.text, std::string("\xff\xd8\x00", 3));
  auto v = dispatch(bodies, rt, "get_native_shell_version", json::object());
  EXPECT_EQ(v.answer.value, json(9));
  auto err = dispatch(bodies, rt, "install_native_desktop_update", {{"installerUrl", "ftp://x"}});
  EXPECT_FALSE(err.answer.ok);
  EXPECT_EQ(err.answer.text, "Invalid installer URL scheme");
}

TEST(ArgumentReaders, FpsValues) {
  // Whole numbers from 0 to 4294967295 are accepted without clamping. One more, 4294967296, is
  // refused, and so is 30.0, because the JSON library stores it as a floating-point number.
  struct Case {
    json fps;
    bool accepted;
  } cases[] = {
      {30, true},           {0, true},           {90, true},           {4294967295u, true},
      {30.5, false},        {-1, false},         {"30", false},        {4294967296ull, false},
      {nullptr, false},     {true, false},       {json::array({30}), false}, {30.0, false},
  };
  for (const auto& c : cases) {
    FakeBodies bodies;
    ManualRuntime rt;
    auto d = dispatch(bodies, rt, "start_desktop_capture", {{"sourceId", "monitor:0"}, {"fps", c.fps}, {"res", 720}});
    EXPECT_EQ(d.answer.ok, c.accepted) << c.fps.dump();
    if (c.accepted) {
      EXPECT_EQ(bodies.capture.fps, c.fps.get<std::uint64_t>());
    } else {
      EXPECT_TRUE(bodies.calls.empty()) << "body must not run for " << c.fps.dump();
      EXPECT_NE(d.answer.text.find("`fps`"), std::string::npos) << d.answer.text;
      EXPECT_NE(d.answer.text.find("start_desktop_capture"), std::string::npos) << d.answer.text;
    }
  }
}

TEST(ArgumentReaders, OptionalKeys) {
  // A missing key and an explicit null both give the default, true. The string "false" or a 0 is
  // refused, not converted, and unknown keys do not matter.
  struct Case {
    json args;
    bool accepted;
    bool audio;
  } cases[] = {
      {{{"sourceId", "monitor:0"}, {"fps", 30}, {"res", 720}}, true, true},
      {{{"sourceId", "monitor:0"}, {"fps", 30}, {"res", 720}, {"captureAudio", nullptr}}, true, true},
      {{{"sourceId", "monitor:0"}, {"fps", 30}, {"res", 720}, {"captureAudio", false}}, true, false},
      {{{"sourceId", "monitor:0"}, {"fps", 30}, {"res", 720}, {"captureAudio", true}}, true, true},
      {{{"sourceId", "monitor:0"}, {"fps", 30}, {"res", 720}, {"captureAudio", "false"}}, false, false},
      {{{"sourceId", "monitor:0"}, {"fps", 30}, {"res", 720}, {"captureAudio", 0}}, false, false},
      {{{"sourceId", "monitor:0"}, {"fps", 30}, {"res", 720}, {"extra", "ignored"}, {"more", {1, 2}}}, true, true},
  };
  for (const auto& c : cases) {
    FakeBodies bodies;
    ManualRuntime rt;
    auto d = dispatch(bodies, rt, "start_desktop_capture", c.args);
    EXPECT_EQ(d.answer.ok, c.accepted) << c.args.dump();
    if (c.accepted) EXPECT_EQ(bodies.capture.capture_audio, c.audio) << c.args.dump();
    else EXPECT_NE(d.answer.text.find("`captureAudio`"), std::string::npos);
  }

  FakeBodies bodies;
  ManualRuntime rt;
  // One object goes through four states of the optional key: missing and null leave the URL unset,
  // a string sets it, and the number 5 is refused with the key named.
  json base = {{"sourceId", "window:5"}, {"fps", 60}, {"res", 1080}, {"ingestUrl", "wss://h/ws"}};
  EXPECT_TRUE(dispatch(bodies, rt, "start_desktop_h264_capture", base).answer.ok);
  EXPECT_FALSE(bodies.h264.audio_ingest_url);
  base["audioIngestUrl"] = nullptr;
  EXPECT_TRUE(dispatch(bodies, rt, "start_desktop_h264_capture", base).answer.ok);
  EXPECT_FALSE(bodies.h264.audio_ingest_url);
  base["audioIngestUrl"] = "wss://h/a";
  EXPECT_TRUE(dispatch(bodies, rt, "start_desktop_h264_capture", base).answer.ok);
  EXPECT_EQ(bodies.h264.audio_ingest_url.value_or(""), "wss://h/a");
  base["audioIngestUrl"] = 5;
  auto bad = dispatch(bodies, rt, "start_desktop_h264_capture", base);
  EXPECT_FALSE(bad.answer.ok);
  EXPECT_NE(bad.answer.text.find("`audioIngestUrl`"), std::string::npos);
}

TEST(ArgumentReaders, NonObjectArgumentsHaveNoKeys) {
  // The array holds the right values in order, yet sourceId is reported as missing: arguments are
  // looked up by name, not by position.
  for (json args : {json(nullptr), json(5), json("x"), json::array({"monitor:0", 30, 720})}) {
    FakeBodies bodies;
    ManualRuntime rt;
    auto d = dispatch(bodies, rt, "start_desktop_capture", args);
    EXPECT_FALSE(d.answer.ok);
    EXPECT_NE(d.answer.text.find("`sourceId`"), std::string::npos) << d.answer.text;
    EXPECT_NE(d.answer.text.find("missing"), std::string::npos) << d.answer.text;
    // Commands without arguments ignore whatever they get.
    EXPECT_TRUE(dispatch(bodies, rt, "get_native_shell_version", args).answer.ok);
  }
}

TEST(ArgumentReaders, RectAndReadingOrder) {
  FakeBodies bodies;
  ManualRuntime rt;
  auto ok = dispatch(bodies, rt, "cobrowse_open",
                     {{"url", "https://a/"}, {"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200.25}});
  EXPECT_TRUE(ok.answer.ok);
  EXPECT_EQ(bodies.rect.x, 1.0);  // an integer is accepted as a float
  EXPECT_EQ(bodies.rect.height, 200.25);

  auto missing = dispatch(bodies, rt, "cobrowse_open", {{"url", "https://a/"}, {"x", 1}, {"y", 2}, {"height", 2}});
  EXPECT_NE(missing.answer.text.find("`width`"), std::string::npos) << missing.answer.text;
  // The first failing key in reading order is the one named.
  auto both = dispatch(bodies, rt, "cobrowse_open", {{"x", "1"}});
  EXPECT_NE(both.answer.text.find("`url`"), std::string::npos) << both.answer.text;
  // A required key has no default, so null is refused here, unlike for captureAudio.
  auto vis = dispatch(bodies, rt, "cobrowse_set_visible", {{"visible", nullptr}});
  EXPECT_NE(vis.answer.text.find("`visible`"), std::string::npos);
}

TEST(ArgumentText, SizeAndDepthAreRefusedBeforeParsing) {
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = [] {
    std::string t;
    for (int i = 0; i < 100000; ++i) t += "{\"a\":";
    return t + "1" + std::string(100000, '}');
  }();
  // Exactly kMaxArgumentDepth brackets pass and one more is refused. The long string has
  // kMaxArgumentBytes characters, and the 9 bytes of key, quotes and braces around it take the
  // text over the limit. Text that is not JSON is not refused: it parses to null, so a command
  // that needs keys then finds them missing.
  struct Case {
    std::string text;
    bool refused;
    std::string reason;
  } cases[] = {
      {R"({"fps": 30})", false, ""},
      {"{\"fps\": " + deep_array + "}", true, "nested deeper than 32 levels"},
      {deep_object, true, "nested deeper than 32 levels"},
      {std::string(kMaxArgumentDepth, '[') + std::string(kMaxArgumentDepth, ']'), false, ""},
      {std::string(kMaxArgumentDepth + 1, '[') + std::string(kMaxArgumentDepth + 1, ']'), true, "nested deeper"},
      // Brackets inside strings (escaped quotes too) are text, not nesting.
      {"{\"js\": \"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}", false, ""},
      {"{\"s\": \"" + std::string(kMaxArgumentBytes, 'x') + "\"}", true, "longer than 1048576 bytes"},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_arguments(c.text);
    EXPECT_EQ(!parsed.refusal.empty(), c.refused) << c.text.substr(0, 60);
    if (c.refused) {
      EXPECT_NE(parsed.refusal.find(c.reason), std::string::npos) << parsed.refusal;
      EXPECT_TRUE(parsed.value.is_null());
    }
  }
  EXPECT_EQ(parse_arguments(R"({"fps": 30})").value, json({{"fps", 30}}));
  EXPECT_TRUE(parse_arguments("not json").value.is_null());
}

TEST(ArgumentText, RefusedTextRejectsCommandsThatReadArguments) {
  FakeBodies bodies;
  ManualRuntime rt;
  // Passes the refusal directly, with null arguments as the parser would leave them. The answer
  // puts a prefix with the command name before the reason.
  auto refused = dispatch(bodies, rt, "start_desktop_capture", nullptr, std::string(kOwnOrigin), "too deep");
  EXPECT_TRUE(refused.handled);
  EXPECT_FALSE(refused.answer.ok);
  EXPECT_EQ(refused.answer.text, "invalid arguments for command `start_desktop_capture`: too deep");
  // An asynchronous command is refused with a single answer too, and its body does not run.
  auto async = dispatch(bodies, rt, "install_native_desktop_update", nullptr, std::string(kOwnOrigin), "too long");
  EXPECT_EQ(async.answer.count, 1);
  EXPECT_FALSE(async.answer.ok);
  EXPECT_TRUE(bodies.calls.empty());
  // A command without arguments ignores whatever the page sent.
  auto ignored = dispatch(bodies, rt, "get_native_shell_version", nullptr, std::string(kOwnOrigin), "too long");
  EXPECT_EQ(ignored.answer.value, json(9));
  // A foreign caller still gets nothing at all.
  auto foreign = dispatch(bodies, rt, "start_desktop_capture", nullptr, "https://evil.example", "too deep");
  EXPECT_FALSE(foreign.handled);
  EXPECT_EQ(foreign.answer.count, 0);
}

// Repeats a whole string, which the fill constructor of std::string cannot do for a character of
// two bytes such as é; a count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string r;
  while (n-- > 0) r += s;
  return r;
}

TEST(ArgumentReaders, RejectionTextsStayShort) {
  // Nested as deep as an argument may be: this array and the kMaxArgumentDepth - 2 inside it, plus
  // the enclosing arguments object, make kMaxArgumentDepth levels.
  json deep = json::array();
  json* inner = &deep;
  for (int i = 0; i < kMaxArgumentDepth - 2; ++i) {
    inner->push_back(json::array());
    inner = &inner->back();
  }
  // The values go to the router without parse_arguments, so even the megabyte string reaches the
  // reader. Of a long string at most 37 bytes are shown: 19 two-byte characters take 38, and byte
  // 37 is half of the last, so the cut falls back to 18 characters, 36 bytes.
  struct Case {
    json fps;
    std::string shown;
  } cases[] = {
      {deep, "got an array"},
      {json::object({{"a", std::string(5000, 'y')}}), "got an object"},
      {std::string(1 << 20, 'z'), "got string \"" + std::string(37, 'z') + "\"..."},
      {repeat("\u00e9", 19) + "aaa", "got string \"" + repeat("\u00e9", 18) + "\"..."},  // cut between characters
      {30.5, "got number 30.5"},
      {true, "got boolean true"},
      {nullptr, "got null"},
  };
  for (const auto& c : cases) {
    FakeBodies bodies;
    ManualRuntime rt;
    auto d = dispatch(bodies, rt, "start_desktop_capture", {{"sourceId", "monitor:0"}, {"fps", c.fps}, {"res", 720}});
    EXPECT_FALSE(d.answer.ok);
    EXPECT_NE(d.answer.text.find(c.shown), std::string::npos) << d.answer.text;
    EXPECT_LT(d.answer.text.size(), 160u) << d.answer.text;
  }
}
