#include "platform/linux/pulse_own_streams.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "ingest/audio_loopback.h"

namespace chorvia::platform::pulse {
namespace {

std::string& mark_storage() {
  static std::string mark;
  return mark;
}

// Parent of `pid` as /proc tells it, or -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return -1;
  const char* p = stat.data() + close + 4;  // past ") S "
  pid_t parent = -1;
  std::from_chars(p, stat.data() + stat.size(), parent);
  return parent;
}

// File name of the executable `pid` runs, as the client library names it.
std::string executable_of(pid_t pid) {
  std::array<char, PATH_MAX> path{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size() - 1);
  if (n <= 0) return {};
  std::string_view full(path.data(), static_cast<std::size_t>(n));
  if (full.ends_with(" (deleted)")) full.remove_suffix(10);
  return std::string(full.substr(full.rfind('/') + 1));
}

std::string fresh_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) std::abort();  // the kernel's generator does not fail once seeded
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace

bool is_own_stream(const StreamClaim& claim, std::string_view own_mark, const TreeCheck& in_own_tree) {
  if (claim.mark) return !own_mark.empty() && *claim.mark == own_mark;
  return claim.pid > 0 && in_own_tree(claim.pid, claim.binary);
}

bool in_own_process_tree(pid_t pid, std::string_view binary) {
  const pid_t self = ::getpid();
  bool in_tree = false;
  for (pid_t p = pid, hops = 0; p > 0 && hops < 256; ++hops) {
    if (p == self) {
      in_tree = true;
      break;
    }
    p = parent_of(p);
  }
  return in_tree && (binary.empty() || executable_of(pid) == binary);
}

std::string pulse_prop_with_mark(std::string_view current, std::string_view mark) {
  std::string value(current);
  if (!value.empty()) value += ' ';
  // A later key wins over an earlier one of the same name (a mark inherited
  // from a program that started this one).
  value += std::string(kTreeMarkProperty) + "=" + std::string(mark);
  return value;
}

const std::string& own_tree_mark() { return mark_storage(); }

}  // namespace chorvia::platform::pulse

namespace chorvia::ingest {

void mark_own_process_tree() {
  namespace pulse = platform::pulse;
  std::string& mark = pulse::mark_storage();
  if (!mark.empty()) return;
  mark = pulse::fresh_token();
  const char* current = std::getenv("PULSE_PROP");
  ::setenv("PULSE_PROP", pulse::pulse_prop_with_mark(current ? current : "", mark).c_str(), 1);
}

}  // namespace chorvia::ingest
