#pragma once
// Readers for the page's argument object. Each reader names the command and
// the key in its rejection text; a non-object argument value has no keys.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/command_args.h"

namespace chorvia {

// The argument text the page sends is refused, before it is parsed, when it
// is longer or nested deeper than these.
inline constexpr std::size_t kMaxArgumentBytes = 1024 * 1024;
inline constexpr int kMaxArgumentDepth = 32;

struct ParsedArguments {
  nlohmann::json value;  // null when the text is not JSON (a value without keys)
  std::string refusal;   // why the text was refused; empty when it was read
};

// Reads the page's argument text within the limits above.
ParsedArguments parse_arguments(std::string_view text);

struct ArgumentError {
  std::string text;
  // The rejection of an argument text refused as a whole (no key to name).
  static ArgumentError unreadable(std::string_view command, std::string_view reason);
};

class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::string text(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  double f64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;

  CaptureStartArgs capture_start() const;
  H264CaptureStartArgs h264_capture_start() const;
  CoBrowseRect rect() const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;
  [[noreturn]] void wrong_type(std::string_view key, std::string_view expected, const nlohmann::json& got) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace chorvia
