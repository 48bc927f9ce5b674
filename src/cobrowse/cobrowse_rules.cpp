/*
 * Decides which addresses the co-browse view may load, turns page rectangles into window pixels,
 * and wraps the view's events as scripts. The URL checks trim and parse the text, take out its
 * host and pass it to is_internal_host, which tries the host as IPv4, then as IPv6, and last as a
 * name. Address verdicts come from range tables read once from the compiled-in JSON, where the
 * longest matching prefix wins. Apart from those tables nothing is kept between calls, so the
 * functions can be called in any order.
 */
#include "cobrowse/cobrowse_rules.h"

#include "common/page_script.h"

#include <array>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <cmath>
#include <vector>
#include <limits>
#include <string>
#include <nlohmann/json.hpp>

#include "cobrowse/bridge_script.h"

namespace chorvia::cobrowse {
namespace {

// The result points into the caller's text and must not outlive it; blank text gives an empty
// view.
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
  // The limits are checked while the value is still a double, because casting a double outside the
  // 32-bit range is undefined. Infinities end at the limits here too.
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// ------------------------------------------------------------ addresses

enum class Verdict { internal, public_, v4at };
// One table row: the first `len` bits of `base` are compared and the rest ignored. An IPv4 row
// uses only the first four bytes of `base`.
struct Range {
  std::array<std::uint8_t, 16> base{};
  int len = 0;
  Verdict verdict = Verdict::public_;
  int v4_at = 0;  // for Verdict::v4at: the byte where the IPv4 address starts
};

// IPv4 text in any form inet_aton reads (1 to 4 parts; decimal, octal with a
// leading 0, hexadecimal with 0x; the last part fills the remaining bytes).
std::optional<std::uint32_t> parse_ipv4(std::string_view t) {
  if (t.empty() || t.size() > 64) return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = t.find('.', start);
    const std::string_view p = t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t n = 0;
    int base = 10;
    std::string_view digits = p;
    // The prefix picks the base, so "0x7f" and "0177" both give 127. A lone "0" takes the octal
    // branch with no digits left and gives 0.
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      digits = p.substr(2);
    } else if (p.size() >= 1 && p[0] == '0') {
      base = 8;
      digits = p.substr(1);
    } else if (p.empty()) {
      return std::nullopt;
    }
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') d = lower(c) - 'a' + 10;
      else return std::nullopt;
      if (d >= base) return std::nullopt;
      n = n * std::uint64_t(base) + std::uint64_t(d);
      // Checked after each digit, so `n` cannot overflow its 64 bits however long the part is.
      if (n > 0xffffffffull) return std::nullopt;
    }
    parts.push_back(n);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::uint64_t last = parts.back();
  parts.pop_back();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    value |= parts[i] << (8 * (3 - i));
  }
  if (last >= (1ull << (8 * (4 - parts.size())))) return std::nullopt;
  return std::uint32_t(value | last);
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view t) {
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  // Text with a zone, such as "fe80::1%eth0", is not read as an address; is_internal_host then
  // counts it as internal because of the characters left in it.
  if (t.find(':') == std::string_view::npos || t.find('%') != std::string_view::npos) return std::nullopt;
  auto r = boost::urls::grammar::parse(t, boost::urls::ipv6_address_rule);
  if (!r) return std::nullopt;
  return r->to_bytes();
}

std::array<std::uint8_t, 16> v4_bytes(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

struct Tables {
  std::vector<Range> v4, v6;
  std::vector<std::string> names;
};

// The shared table, compiled in; a table that does not read is a build fault.
const Tables& tables() {
  // Built on first use, with the thread-safe initialisation of a local static. If reading the
  // table throws, the exception reaches the caller and the next call tries again.
  static const Tables t = [] {
    Tables out;
    const auto j = nlohmann::json::parse(cobrowse_tables_json());
    auto read = [](const nlohmann::json& rows, bool v6) {
      std::vector<Range> ranges;
      for (const auto& row : rows) {
        Range r;
        const std::string addr = row.at(0).get<std::string>();
        if (v6) r.base = parse_ipv6(addr).value();
        else r.base = v4_bytes(parse_ipv4(addr).value());
        r.len = row.at(1).get<int>();
        const std::string verdict = row.at(2).get<std::string>();
        // Any other verdict text keeps the default, public. "v4at12" gives offset 12, which is
        // also the largest usable one, since internal_v6 reads four of the sixteen bytes from
        // there.
        if (verdict == "internal") r.verdict = Verdict::internal;
        else if (verdict.starts_with("v4at")) {
          r.verdict = Verdict::v4at;
          r.v4_at = std::stoi(verdict.substr(4));
        }
        ranges.push_back(r);
      }
      return ranges;
    };
    out.v4 = read(j.at("ipv4"), false);
    out.v6 = read(j.at("ipv6"), true);
    for (const auto& n : j.at("internalNames")) out.names.push_back(n.get<std::string>());
    return out;
  }();
  return t;
}

// The rows need no order: a longer match replaces a shorter one, and of two equally long matches
// the first stays. A row of length 0 matches every address. Null means that no row matched;
// otherwise the pointer leads into `ranges`.
const Range* longest_match(const std::array<std::uint8_t, 16>& b, std::size_t size, const std::vector<Range>& ranges) {
  const Range* best = nullptr;
  for (const auto& r : ranges) {
    if (best && r.len <= best->len) continue;
    bool in = true;
    int len = r.len;
    for (std::size_t i = 0; i < size && len > 0; ++i, len -= 8) {
      // For a length of 12 the first byte is compared whole, then 4 bits remain and the second
      // byte is compared under the mask 0xf0.
      const std::uint8_t mask = len >= 8 ? 0xff : std::uint8_t(0xff << (8 - len));
      if ((b[i] & mask) != (r.base[i] & mask)) {
        in = false;
        break;
      }
    }
    if (in) best = &r;
  }
  return best;
}

// An address that no row covers counts as public, here and in internal_v6.
bool internal_v4(std::uint32_t n) {
  const Range* r = longest_match(v4_bytes(n), 4, tables().v4);
  return r && r->verdict == Verdict::internal;
}

bool internal_v6(const std::array<std::uint8_t, 16>& b) {
  const Range* r = longest_match(b, 16, tables().v6);
  if (!r) return false;
  if (r->verdict == Verdict::v4at) {
    const int at = r->v4_at;
    // With offset 12, ::ffff:7f00:1 ends in the bytes 7f 00 00 01 and is judged by the IPv4 table
    // as 127.0.0.1.
    return internal_v4((std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3]);
  }
  return r->verdict == Verdict::internal;
}

}  // namespace

bool is_internal_host(std::string_view host) {
  std::string h;
  // Case and trailing dots must not change the answer: "Printer." is judged as "printer". A host
  // made of dots alone ends up empty.
  for (char c : host) h += lower(c);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return true;
  // Addresses are tried before names, because "127.1" contains a dot and could otherwise pass the
  // name checks as a public name.
  if (auto v4 = parse_ipv4(h)) return internal_v4(*v4);
  if (auto v6 = parse_ipv6(h)) return internal_v6(*v6);
  if (h.find_first_of("[]:%") != std::string::npos) return true;  // no address, no name
  if (h.find('.') == std::string::npos) return true;
  for (const auto& n : tables().names) {
    // A listed name matches itself and its subdomains on whole labels: for a listed "example",
    // "a.example" matches and "a.myexample" does not.
    if (h == n || (h.size() > n.size() && h.ends_with(n) && h[h.size() - n.size() - 1] == '.')) return true;
  }
  return false;
}

namespace {

// The host of a URL with an authority, in the form is_internal_host reads;
// "" (internal) for an IPvFuture literal.
std::string authority_host(const boost::urls::url_view& parsed) {
  if (parsed.host_type() == boost::urls::host_type::ipvfuture) return {};
  // A name is decoded first, so that "127%2e1" becomes "127.1" and is_internal_host reads it as
  // the address it stands for.
  return parsed.host_type() == boost::urls::host_type::name ? parsed.host() : std::string(parsed.encoded_host());
}

std::string lower_scheme(const boost::urls::url_view& parsed) {
  std::string scheme(parsed.scheme());
  for (auto& c : scheme) c = lower(c);
  return scheme;
}

}  // namespace

// Text that does not parse, or has no authority, is not public.
bool is_public_web_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(trim(url));
  if (!parsed || !parsed->has_authority()) return false;
  const std::string scheme = lower_scheme(*parsed);
  if (scheme != "http" && scheme != "https") return false;
  return !is_internal_host(authority_host(*parsed));
}

// Not the opposite of is_public_web_url: a data URL gets false from both. A network scheme without
// an authority, as in "http:x", counts as internal.
bool reaches_internal_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(trim(url));
  if (!parsed) return false;
  const std::string scheme = lower_scheme(*parsed);
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  return !parsed->has_authority() || is_internal_host(authority_host(*parsed));
}

// The scheme at the start of the text (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"), lower case.
std::optional<std::string> leading_scheme(std::string_view t) {
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = t[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Only a letter may come first. "/a:b" stops at the slash, so a colon inside a path is not
    // taken for the end of a scheme.
    if (!alpha && !(i > 0 && other)) return std::nullopt;
    scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return scheme;
}

std::variant<std::string, UrlError> validate_cobrowse_url(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return UrlError{"Empty URL"};
  // Looked at before the full parse, so that an unsupported scheme is named even when the rest
  // would not parse. "localhost:3000" ends here too, with "localhost" as its scheme.
  if (auto scheme = leading_scheme(t); scheme && *scheme != "http" && *scheme != "https")
    return UrlError{"Unsupported URL scheme: " + *scheme};
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) {
    // Only chooses the message: "example.com" is a valid relative reference, and the user learns
    // that the scheme is what it lacks.
    if (boost::urls::parse_relative_ref(t)) return UrlError{"Invalid URL: relative URL without a base"};
    return UrlError{"Invalid URL: " + parsed.error().message()};
  }
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (scheme != "http" && scheme != "https") return UrlError{"Unsupported URL scheme: " + scheme};
  if (!u.has_authority() || u.encoded_host().empty()) return UrlError{"Invalid URL: empty host"};

  // The URL is put together from the encoded parts, so escapes already in the text stay escapes
  // and are not encoded twice.
  std::string out = scheme + "://";
  if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
  for (char c : u.encoded_host()) out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (u.has_port()) {
    const std::string port(u.port());  // digits only, or empty
    const auto first = port.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? std::string("0") : port.substr(first);
    // The length is tested first, which keeps std::stoul from throwing on a number too long for
    // it.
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
  // Written as a negated comparison because NaN fails every comparison and so falls back to 1
  // here; infinity needs the second test.
  if (!(factor > 0.1) || !std::isfinite(factor)) factor = 1.0;
  Bounds b;
  b.x = scale_one(rect.x, factor);
  b.y = scale_one(rect.y, factor);
  b.width = scale_one(rect.width, factor);
  b.height = scale_one(rect.height, factor);
  // Zero and negative sizes end up as 1 as well, while x and y may stay negative.
  if (b.width < 2) b.width = 1;
  if (b.height < 2) b.height = 1;
  return b;
}

std::optional<std::string> cobrowse_event_script(std::string_view message) {
  // The size is tested before parsing, so an oversized message costs no parse.
  if (message.empty() || message.size() > kMaxEventBytes) return std::nullopt;
  try {
    return common::page_event_script("__onNativeCoBrowseEvent", nlohmann::json::parse(message));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string native_report(std::string_view type, std::string_view url, std::string_view title) {
  nlohmann::json j = {{"type", std::string(type)}, {"url", std::string(url)}, {"title", std::string(title)}};
  // Invalid UTF-8, which a page's title could carry, is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace chorvia::cobrowse
