#include "cobrowse/cobrowse_rules.h"

#include <boost/url/parse.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <nlohmann/json.hpp>

namespace chorvia::cobrowse {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::int32_t scale_one(double v, double factor) {
  const double scaled = v * factor;
  if (std::isnan(scaled)) return 0;
  const double r = std::round(scaled);  // halves away from zero
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// The scheme at the start of the text (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"), lower case.
std::optional<std::string> leading_scheme(std::string_view t) {
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = t[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return std::nullopt;
    scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return scheme;
}

std::variant<std::string, UrlError> validate_cobrowse_url(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return UrlError{"Empty URL"};
  if (auto scheme = leading_scheme(t); scheme && *scheme != "http" && *scheme != "https")
    return UrlError{"Unsupported URL scheme: " + *scheme};
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) {
    if (boost::urls::parse_relative_ref(t)) return UrlError{"Invalid URL: relative URL without a base"};
    return UrlError{"Invalid URL: " + parsed.error().message()};
  }
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (scheme != "http" && scheme != "https") return UrlError{"Unsupported URL scheme: " + scheme};
  if (!u.has_authority() || u.encoded_host().empty()) return UrlError{"Invalid URL: empty host"};

  std::string out = scheme + "://";
  if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
  for (char c : u.encoded_host()) out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (u.has_port()) {
    const std::string port(u.port());  // digits only, or empty
    const auto first = port.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? std::string("0") : port.substr(first);
    if (!port.empty() && (digits.size() > 5 || std::stoul(digits) > 65535))
      return UrlError{"Invalid URL: invalid port number"};
    const bool is_default = (scheme == "http" && digits == "80") || (scheme == "https" && digits == "443");
    if (!port.empty() && !is_default) out += ":" + digits;
  }
  const std::string_view path = u.encoded_path();
  out += path.empty() ? std::string_view("/") : path;
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

bool is_allowed_subresource_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "data" ||
         scheme == "blob";
}

bool is_reportable_url(std::string_view url) {
  return url.size() > 6 && (url.starts_with("http://") || url.starts_with("https://"));
}

Bounds scale_cobrowse_rect(const CoBrowseRect& rect, double factor) {
  if (!(factor > 0.1) || !std::isfinite(factor)) factor = 1.0;
  Bounds b;
  b.x = scale_one(rect.x, factor);
  b.y = scale_one(rect.y, factor);
  b.width = scale_one(rect.width, factor);
  b.height = scale_one(rect.height, factor);
  if (b.width < 2) b.width = 1;
  if (b.height < 2) b.height = 1;
  return b;
}

std::optional<std::string> cobrowse_event_script(std::string_view message) {
  if (message.empty() || message.size() > kMaxEventBytes) return std::nullopt;
  try {
    const auto value = nlohmann::json::parse(message);
    std::string json = value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    // "</" only ever occurs inside strings; escaped, the text is safe in any script context.
    std::string safe;
    safe.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
      safe += json[i];
      if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') safe += '\\';
    }
    return "if (typeof window.__onNativeCoBrowseEvent === 'function') window.__onNativeCoBrowseEvent(" + safe + ");";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string native_report(std::string_view type, std::string_view url, std::string_view title) {
  nlohmann::json j = {{"type", std::string(type)}, {"url", std::string(url)}, {"title", std::string(title)}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace chorvia::cobrowse
