#pragma once
// Cookie matching for the music-service session check, and the copy that is
// stored back so the service's embed frames inside our page can use it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chorvia::music {

enum class SameSite { unspecified, none, lax, strict };

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // ".spotify.com" for a domain cookie; the host for a host-only one
  bool host_only = false;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<std::int64_t> expires_ms;  // nullopt: session cookie
  SameSite same_site = SameSite::unspecified;

  bool operator==(const Cookie&) const = default;
};

// The cookies a browser would send to `url` (https or http) at `now_ms`.
std::vector<Cookie> cookies_for_url(const std::vector<Cookie>& jar, std::string_view url, std::int64_t now_ms);

// True for the service's session cookie names (exact, case-sensitive).
bool is_session_cookie_name(std::string_view name);

// The copy stored back: SameSite None and Secure; everything else (value,
// domain, host-only, path, expiry, HttpOnly) unchanged.
Cookie restored_copy(const Cookie& c);

}  // namespace chorvia::music
