/*
 * Runs the installer hand-off against a real child process: a generated shell script takes the
 * place of the URL opener and writes its arguments and environment to files. The tests call the
 * function with that script's path, then read the files to see what the child received. They read
 * straight after the call, so they need it to return only once the script has finished. White
 * space trimming is checked on its own, without a process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "bridge/installer.h"

using namespace chorvia;
namespace fs = std::filesystem;

namespace {

// A stand-in for the desktop URL opener that records its arguments, one per
// line, so the test sees exactly what it was given.
struct RecordingOpener {
  // The paths below are built from this member, so it must stay declared before them. The process
  // id keeps concurrent test processes apart, but two recorders alive in one process would share
  // the directory.
  fs::path dir = fs::temp_directory_path() / ("chorvia-opener-" + std::to_string(::getpid()));
  fs::path script = dir / "opener";
  fs::path record = dir / "args";

  fs::path environment = dir / "env";

  explicit RecordingOpener(int exit_code = 0) {
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable and run. The redirection creates the args file even without arguments, so
    // its existence shows that the script ran.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                          << "'\nenv > '" << environment.string() << "'\nexit " << exit_code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~RecordingOpener() { fs::remove_all(dir); }
  std::string args() const { return read(record); }
  std::string env() const { return read(environment); }
  // Gives an empty string for a file that does not exist, so a check that the opener did not run
  // has to test for the file itself.
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace

TEST(Installer, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  https://a/b  ", "https://a/b"},
      {"\t\r\nhttps://a/\n", "https://a/"},
      {"\u00a0\u2003https://a/\u3000\u2029", "https://a/"},
      {"\u200bhttps://a/", "\u200bhttps://a/"},  // zero-width space is not white space
      {"", ""},
      {" \u0085 ", ""},
      {"https://a b/", "https://a b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Installer, SchemeCheckAndHandOff) {
  struct Case {
    std::string url;
    bool accepted;
    std::string handed;
  } cases[] = {
      {"  https://chorvia.example/downloads/Chorvia_Setup.exe ", true,
       "https://chorvia.example/downloads/Chorvia_Setup.exe"},
      {"http://", true, "http://"},
      {"\u2003http://x/\u00a0", true, "http://x/"},
      {"HTTPS://x/", false, ""},
      {"Http://x/", false, ""},
      {"ftp://x/", false, ""},
      {"javascript:alert(1)", false, ""},
      {"", false, ""},
      {"/downloads/setup.exe", false, ""},
      {"file:///etc/passwd", false, ""},
  };
  for (const auto& c : cases) {
    RecordingOpener opener;
    auto out = install_native_desktop_update(c.url, opener.script.string());
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(out)) << c.url;
      EXPECT_TRUE(std::get<nlohmann::json>(out).is_null());
      EXPECT_EQ(opener.args(), c.handed + "\n") << c.url;
    } else {
      ASSERT_TRUE(std::holds_alternative<CommandError>(out)) << c.url;
      EXPECT_EQ(std::get<CommandError>(out).text, "Invalid installer URL scheme");
      EXPECT_FALSE(fs::exists(opener.record)) << "opener must not run for " << c.url;
    }
  }
}

TEST(Installer, ShellSyntaxReachesTheOpenerAsOneArgument) {
  RecordingOpener opener;
  fs::path marker = opener.dir / "pwned";
  // Would create the marker in three ways if a shell parsed it: $(...), backticks and the command
  // after the semicolon.
  std::string url = "https://x/$(touch " + marker.string() + ")`touch " + marker.string() + "`;touch " +
                    marker.string() + " a b";
  auto out = install_native_desktop_update(url, opener.script.string());
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(out));
  EXPECT_EQ(opener.args(), url + "\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Installer, OpenerFailureIsReported) {
  RecordingOpener failing(3);
  auto out = install_native_desktop_update("https://x/", failing.script.string());
  ASSERT_TRUE(std::holds_alternative<CommandError>(out));
  EXPECT_EQ(std::get<CommandError>(out).text, "Could not open installer URL in default browser");
  // A program that cannot be started is also an error, not just one that exits with a non-zero
  // status.
  auto missing = install_native_desktop_update("https://x/", "/nonexistent/opener");
  ASSERT_TRUE(std::holds_alternative<CommandError>(missing));
}

TEST(Installer, OpenerDoesNotInheritTheEngineVariables) {
  // What the shell sets for its own engine must not reach a browser built on
  // the same engine; everything else is the user's and passes through.
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port=9222 --no-sandbox", 1);
  ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9222", 1);
  ::setenv("CHORVIA_OPENER_PROBE", "kept", 1);
  RecordingOpener opener;
  auto out = install_native_desktop_update("https://x/", opener.script.string());
  ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  ::unsetenv("CHORVIA_OPENER_PROBE");
  // Comes after the unsetenv calls because a failed ASSERT leaves the test at once and would let
  // the variables reach later tests.
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(out));
  const std::string env = opener.env();
  EXPECT_EQ(env.find("QTWEBENGINE_"), std::string::npos) << env;
  EXPECT_NE(env.find("CHORVIA_OPENER_PROBE=kept\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
}
