/*
 * Filters a cookie jar down to the cookies that apply to one URL, testing expiry, scheme, domain
 * and path in turn and keeping the jar's order. Hosts, schemes and cookie domains are compared in
 * lower case, while paths and cookie names stay case-sensitive. The other two functions stand
 * alone: one looks a name up in a fixed list, the other makes an altered copy.
 */
#include "music/cookie_rules.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "music/music_settings.h"

namespace chorvia::music {
namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

bool domain_matches(const Cookie& c, const std::string& host) {
  std::string d = lower(c.domain);
  if (c.host_only) return d == host;
  if (!d.empty() && d.front() == '.') d.erase(0, 1);
  if (host == d) return true;
  // The suffix must start right after a dot: for the domain example.com, a.example.com matches and
  // badexample.com does not.
  return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

bool path_matches(const std::string& cookie_path, std::string_view req_path) {
  if (req_path.empty()) req_path = "/";
  if (cookie_path.empty()) return true;
  if (!req_path.starts_with(cookie_path)) return false;
  // A prefix counts only at a segment boundary: /foo covers /foo and /foo/bar but not /foobar.
  return req_path.size() == cookie_path.size() || cookie_path.back() == '/' || req_path[cookie_path.size()] == '/';
}

}  // namespace

std::vector<Cookie> cookies_for_url(const std::vector<Cookie>& jar, std::string_view url, std::int64_t now_ms) {
  std::vector<Cookie> out;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return out;
  std::string scheme = lower(parsed->scheme());
  if (scheme != "https" && scheme != "http") return out;
  std::string host = lower(parsed->encoded_host());
  std::string path(parsed->encoded_path());
  for (const auto& c : jar) {
    // A cookie that expires exactly at now_ms is already left out.
    if (c.expires_ms && *c.expires_ms <= now_ms) continue;
    if (c.secure && scheme != "https") continue;
    if (!domain_matches(c, host) || !path_matches(c.path, path)) continue;
    out.push_back(c);
  }
  return out;
}

bool is_session_cookie_name(std::string_view name) {
  for (auto n : kSessionCookieNames)
    if (name == n) return true;
  return false;
}

Cookie restored_copy(const Cookie& c) {
  Cookie r = c;
  r.same_site = SameSite::none;
  r.secure = true;
  return r;
}

}  // namespace chorvia::music
