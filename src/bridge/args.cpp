#include "bridge/args.h"

namespace chorvia {
namespace {

std::string describe(const nlohmann::json& v) {
  std::string shown = v.dump();
  if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean " + shown;
    case nlohmann::json::value_t::string: return "string " + shown;
    case nlohmann::json::value_t::number_float: return "number " + shown;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer " + shown;
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

}  // namespace

const nlohmann::json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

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
  a.capture_audio = opt_boolean("captureAudio").value_or(true);
  return a;
}

H264CaptureStartArgs ArgReader::h264_capture_start() const {
  H264CaptureStartArgs a;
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
