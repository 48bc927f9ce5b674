/*
 * Parses JSON argument text and reads typed values out of it. parse_arguments bounds length and
 * nesting before the parser runs and reports a breach as a refusal rather than by throwing. The
 * ArgReader getters look keys up through find and throw an ArgumentError naming the command and
 * key when a value does not fit. The struct readers are built from those getters, so the first bad
 * field ends the read.
 */
#include "bridge/args.h"

#include <string_view>

namespace chorvia {
namespace {

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out; while it is a continuation byte the cut falls inside a
  // character. With max 37 and a three-byte character at 36 to 38, n steps back to 36 and the
  // whole character is dropped.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Names a rejected value by its type, with the value itself for a number or
// a boolean and the head of a string; never walks into arrays or objects, so
// no value can make this deep or long.
std::string describe(const nlohmann::json& v) {
  constexpr std::size_t kExcerpt = 37;
  auto shown = [](const nlohmann::json& scalar) {
    // The default handler throws on invalid UTF-8, which would displace the error being built;
    // replace substitutes a marker character.
    return scalar.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean " + shown(v);
    case nlohmann::json::value_t::string: {
      // Only the head of a long string is quoted; the rest is never copied.
      const auto& s = v.get_ref<const std::string&>();
      const std::string_view head = utf8_prefix(s, kExcerpt);
      // The dots go outside the quotes, so they can't be mistaken for part of the value.
      return "string " + shown(nlohmann::json(std::string(head))) + (head.size() < s.size() ? "..." : "");
    }
    case nlohmann::json::value_t::number_float: return "number " + shown(v);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer " + shown(v);
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

}  // namespace

ParsedArguments parse_arguments(std::string_view text) {
  ParsedArguments out;
  if (text.size() > kMaxArgumentBytes) {
    out.refusal = "the argument text is longer than " + std::to_string(kMaxArgumentBytes) + " bytes";
    return out;
  }
  // Nesting is counted before parsing, outside strings, so that no text can
  // make the parser or anything that later walks the value go deep.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped quote does not end the string, so brackets after it still do not count.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxArgumentDepth open levels pass; the next opener is refused.
      if (++depth > kMaxArgumentDepth) {
        out.refusal = "the argument value is nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels";
        return out;
      }
    } else if (c == ']' || c == '}') {
      // Stray closers can push depth below zero and hide later openers, but the parser stops at
      // the first stray closer and never descends into those.
      --depth;
    }
  }
  out.value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // No refusal is set here: a required getter then reports its key as missing, and an optional one
  // returns nullopt.
  if (out.value.is_discarded()) out.value = nullptr;  // not JSON: no keys
  return out;
}

const nlohmann::json* ArgReader::find(std::string_view key) const {
  // Arrays and scalars count as having no keys.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// Concerns the arguments as a whole, so it names no key, and it returns the error where fail
// throws it.
ArgumentError ArgumentError::unreadable(std::string_view command, std::string_view reason) {
  return {"invalid arguments for command `" + std::string(command) + "`: " + std::string(reason)};
}

// Never returns, which lets the getters dereference the pointer from find right after their null
// check.
void ArgReader::fail(std::string_view key, std::string_view reason) const {
  throw ArgumentError{"invalid argument `" + std::string(key) + "` for command `" + std::string(command_) +
                      "`: " + std::string(reason)};
}

void ArgReader::wrong_type(std::string_view key, std::string_view expected, const nlohmann::json& got) const {
  fail(key, "expected " + std::string(expected) + ", got " + describe(got));
}

std::string ArgReader::text(std::string_view key) const {
  const auto* v = find(key);
  if (!v) fail(key, "missing required key");
  if (!v->is_string()) wrong_type(key, "a string", *v);
  return v->get<std::string>();
}

std::uint32_t ArgReader::u32(std::string_view key) const {
  const auto* v = find(key);
  if (!v) fail(key, "missing required key");
  // The parser stores non-negative integers as unsigned and negative ones as signed; the second
  // branch also takes non-negative values held as signed. 4294967295 passes, while 4294967296, -1
  // and 5.0 all fall through to wrong_type.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
  } else if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  }
  wrong_type(key, "an unsigned 32-bit integer", *v);
}

double ArgReader::f64(std::string_view key) const {
  const auto* v = find(key);
  if (!v) fail(key, "missing required key");
  // Integers are accepted too, so 3 reads as 3.0.
  if (!v->is_number()) wrong_type(key, "a number", *v);
  return v->get<double>();
}

bool ArgReader::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (!v) fail(key, "missing required key");
  if (!v->is_boolean()) wrong_type(key, "a boolean", *v);
  return v->get<bool>();
}

std::optional<bool> ArgReader::opt_boolean(std::string_view key) const {
  const auto* v = find(key);
  // An explicit null means the same as an absent key; any other non-boolean still throws.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, "a boolean or null", *v);
  return v->get<bool>();
}

std::optional<std::string> ArgReader::opt_text(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key, "a string or null", *v);
  return v->get<std::string>();
}

CaptureStartArgs ArgReader::capture_start() const {
  CaptureStartArgs a;
  a.source_id = text("sourceId");
  a.fps = u32("fps");
  a.res = u32("res");
  // Audio is captured unless the caller passes false; a missing key or null gives true.
  a.capture_audio = opt_boolean("captureAudio").value_or(true);
  return a;
}

H264CaptureStartArgs ArgReader::h264_capture_start() const {
  H264CaptureStartArgs a;
  // The base keys sit beside ingestUrl in the same object, not in a nested one.
  a.base = capture_start();
  a.ingest_url = text("ingestUrl");
  a.audio_ingest_url = opt_text("audioIngestUrl");
  return a;
}

CoBrowseRect ArgReader::rect() const {
  CoBrowseRect r;
  r.x = f64("x");
  r.y = f64("y");
  r.width = f64("width");
  r.height = f64("height");
  return r;
}

}  // namespace chorvia
