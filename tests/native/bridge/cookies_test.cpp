/*
 * Checks the cookie rules on hand-built cookies: which ones go with a request URL, which names
 * count as session cookies, and what a restored copy keeps. One helper builds the cookies and
 * another reduces a result to its names, so a failed comparison shows readable lists. The current
 * time is a fixed argument, so expiry results do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include "music/cookie_rules.h"

using namespace chorvia::music;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

Cookie make(std::string name, std::string domain, bool host_only, std::string path = "/", bool secure = false) {
  Cookie c;
  c.name = std::move(name);
  // Reads c.name, since the parameter has already been moved from.
  c.value = "v-" + c.name;
  c.domain = std::move(domain);
  c.host_only = host_only;
  c.path = std::move(path);
  c.secure = secure;
  return c;
}

std::vector<std::string> names(const std::vector<Cookie>& cs) {
  std::vector<std::string> r;
  for (const auto& c : cs) r.push_back(c.name);
  return r;
}

}  // namespace

TEST(MusicCookies, WhichCookiesGoToAnOrigin) {
  std::vector<Cookie> jar = {
      make("sp_dc", ".spotify.com", false, "/", true),
      make("web_host", "open.spotify.com", true),
      make("acct_host", "accounts.spotify.com", true),
      make("other_site", ".notspotify.com", false),
      make("suffix_trick", "evilspotify.com", true),
      make("deep_path", ".spotify.com", false, "/api"),
      make("insecure_only", ".spotify.com", false, "/", false),
  };
  Cookie expired = make("sp_key", ".spotify.com", false);
  // One millisecond in the past, so this cookie is withheld although its domain and path match;
  // the one below, a minute ahead, is sent.
  expired.expires_ms = kNow - 1;
  jar.push_back(expired);
  Cookie live = make("sp_t", ".spotify.com", false);
  live.expires_ms = kNow + 60'000;
  jar.push_back(live);

  // Expected names stand in jar order, because the comparison covers order as well as membership.
  // The /api cookie goes with /api/x but not with /apix, so a path prefix must end at a segment
  // boundary.
  struct Case {
    std::string url;
    std::vector<std::string> expected;
  } cases[] = {
      {"https://open.spotify.com", {"sp_dc", "web_host", "insecure_only", "sp_t"}},
      {"https://accounts.spotify.com", {"sp_dc", "acct_host", "insecure_only", "sp_t"}},
      {"https://open.spotify.com/api/x", {"sp_dc", "web_host", "deep_path", "insecure_only", "sp_t"}},
      {"https://open.spotify.com/apix", {"sp_dc", "web_host", "insecure_only", "sp_t"}},
      {"http://open.spotify.com", {"web_host", "insecure_only", "sp_t"}},  // secure cookie withheld
      {"https://OPEN.Spotify.com", {"sp_dc", "web_host", "insecure_only", "sp_t"}},
      {"https://evilspotify.com", {"suffix_trick"}},
      {"https://spotify.com.evil.example", {}},
      {"not a url", {}},
      {"ftp://open.spotify.com", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(cookies_for_url(jar, c.url, kNow)), c.expected) << c.url;
}

TEST(MusicCookies, SessionCookieNames) {
  EXPECT_TRUE(is_session_cookie_name("sp_dc"));
  EXPECT_TRUE(is_session_cookie_name("sp_key"));
  for (auto n : {"SP_DC", "sp_Dc", "sp_dc ", "sp_d", "sp_keys", ""}) EXPECT_FALSE(is_session_cookie_name(n)) << n;
}

TEST(MusicCookies, RestoredCopyKeepsEverythingButSameSiteAndSecure) {
  Cookie host = make("sp_dc", "open.spotify.com", true, "/p", false);
  host.http_only = true;
  host.expires_ms = kNow + 1000;
  host.same_site = SameSite::lax;
  Cookie r = restored_copy(host);
  EXPECT_EQ(r.same_site, SameSite::none);
  EXPECT_TRUE(r.secure);
  // Starts from the whole input and changes two fields, so any other difference the equality sees
  // fails the test.
  Cookie expect = host;
  expect.same_site = SameSite::none;
  expect.secure = true;
  EXPECT_EQ(r, expect) << "value, domain, host-only, path, expiry and HttpOnly are kept";

  Cookie domain = make("sp_key", ".spotify.com", false);
  Cookie rd = restored_copy(domain);
  EXPECT_FALSE(rd.host_only);
  EXPECT_EQ(rd.domain, ".spotify.com");
  EXPECT_FALSE(rd.expires_ms) << "a session cookie stays a session cookie";
}
