#pragma once
// An Xvfb of a test's own: a screen size and extension switches of the
// test's choosing, on a display number the server picks itself
// (-displayfd, so parallel runs never collide), kept up between clients
// (-noreset). use() points DISPLAY at it until stop().
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "x11_fixture.h"

extern char** environ;

namespace fixture {

class PrivateXServer {
 public:
  // `extensions` are Xvfb's own switches, e.g. {"-extension", "Composite"}.
  PrivateXServer(std::uint32_t width, std::uint32_t height, std::vector<std::string> extensions)
      : width_(width), height_(height), extensions_(std::move(extensions)) {}
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  ~PrivateXServer() { stop(); }

  // Starts the server and waits until it accepts connections.
  bool start() {
    using namespace std::chrono_literals;
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extensions_.begin(), extensions_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, std::size_t(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    number.erase(number.find('\n'));
    const std::string socket = "/tmp/.X11-unix/X" + number;
    struct stat st{};
    if (!eventually([&] { return stat(socket.c_str(), &st) == 0; }, 30s)) return false;
    display_ = ":" + number;
    return true;
  }

  const std::string& display() const { return display_; }

  // Points DISPLAY at this server; stop() puts the previous value back.
  void use() {
    if (!saved_display_) {
      const char* old = std::getenv("DISPLAY");
      saved_display_ = old ? std::optional<std::string>(old) : std::optional<std::string>(std::string());
    }
    setenv("DISPLAY", display_.c_str(), 1);
  }

  void stop() {
    if (saved_display_) {
      if (saved_display_->empty()) unsetenv("DISPLAY");
      else setenv("DISPLAY", saved_display_->c_str(), 1);
      saved_display_.reset();
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  std::uint32_t width_, height_;
  std::vector<std::string> extensions_;
  pid_t pid_ = -1;
  std::string display_;
  // Set while use() is in force: the DISPLAY to restore (empty: none was set).
  std::optional<std::string> saved_display_;
};

}  // namespace fixture
