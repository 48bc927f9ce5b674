/*
 * Checks the co-browsing rules as pure functions, mostly by running tables of inputs against
 * expected results. The cases follow an address from text to decision: a typed URL is normalised
 * or refused, its scheme is classified, and its host is judged public or internal. Later cases
 * cover scaling a page rectangle to whole pixels and turning an event into a script or a report.
 * The address tests share one JSON fixture, so peer navigation and subresource loading are held to
 * the same verdicts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "cobrowse/cobrowse_rules.h"

using namespace chorvia;
using namespace chorvia::cobrowse;

namespace {

// Flattens both outcomes into one string, so a table row can expect either a normalised URL or an
// exact error text.
std::string ok_or_error(std::string_view in) {
  auto r = validate_cobrowse_url(in);
  if (auto* s = std::get_if<std::string>(&r)) return "OK " + *s;
  return "ERR " + std::get<UrlError>(r).text;
}

// Accepted URLs come back trimmed, with scheme and host in lower case, a default port dropped and
// an empty path made "/". Path, query, fragment and user info keep their spelling. Ports compare
// by value, so ":0080" on http counts as 80 and disappears, while 8443 on https stays.
TEST(CoBrowseUrl, ValidationTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  HTTPS://Example.COM  ", "OK https://example.com/"},
      {"http://Example.com:80/a%7eb?x=1#Frag", "OK http://example.com/a%7eb?x=1#Frag"},
      {"https://example.com:443", "OK https://example.com/"},
      {"https://example.com:8443/p", "OK https://example.com:8443/p"},
      {"http://127.0.0.1:0080/x", "OK http://127.0.0.1/x"},
      {"http://user:pw@Host.example:8080", "OK http://user:pw@host.example:8080/"},
      {"", "ERR Empty URL"},
      {" \t\n ", "ERR Empty URL"},
      {"example.com", "ERR Invalid URL: relative URL without a base"},
      {"example.com/path?q=1", "ERR Invalid URL: relative URL without a base"},
      {"http://", "ERR Invalid URL: empty host"},
      {"https:///path", "ERR Invalid URL: empty host"},
      {"http://x:70000/", "ERR Invalid URL: invalid port number"},
      {"ftp://files.example/", "ERR Unsupported URL scheme: ftp"},
      {"javascript:alert(1)", "ERR Unsupported URL scheme: javascript"},
      {"JavaScript:alert(1)", "ERR Unsupported URL scheme: javascript"},
      {"file:///etc/passwd", "ERR Unsupported URL scheme: file"},
      {"chorvia://app/index.html", "ERR Unsupported URL scheme: chorvia"},
      {"data:text/html,<b>x</b>", "ERR Unsupported URL scheme: data"},
  };
  // The brackets in the message make blank or padded inputs visible.
  for (const auto& c : cases) EXPECT_EQ(ok_or_error(c.in), c.out) << "input: [" << c.in << "]";
  // A text the URL grammar refuses outright keeps the parser's own wording.
  EXPECT_TRUE(ok_or_error("http://a b.com").starts_with("ERR Invalid URL: "));
}

TEST(CoBrowseUrl, SchemesAndReports) {
  // Schemes are passed bare, without the colon. The set is wider than for navigation: data is
  // allowed here, though validate_cobrowse_url refuses it.
  for (auto s : {"http", "https", "ws", "wss", "data", "blob"}) EXPECT_TRUE(is_allowed_subresource_scheme(s)) << s;
  for (auto s : {"chorvia", "file", "javascript", "ftp", "qrc", "about", ""})
    EXPECT_FALSE(is_allowed_subresource_scheme(s)) << s;
  EXPECT_TRUE(is_reportable_url("http://a"));
  EXPECT_TRUE(is_reportable_url("https://a/"));
  // The test is on the literal prefix: one slash is too few, and upper case does not match, so
  // callers need a URL already in lower-case form.
  EXPECT_FALSE(is_reportable_url("http:/"));
  EXPECT_FALSE(is_reportable_url("HTTP://a"));
  EXPECT_FALSE(is_reportable_url("about:blank"));
  EXPECT_FALSE(is_reportable_url("data:text/html,x"));
}

// The address table the page's and the chat server's tests read too.
TEST(CoBrowseAddress, SharedTable) {
  std::ifstream in(CHORVIA_SOURCE_DIR "/tests/fixtures/cobrowse-addresses.json");
  // Stops here if the fixture cannot be opened, before the parser meets an unreadable stream.
  ASSERT_TRUE(in);
  const auto table = nlohmann::json::parse(in).at("peer");
  // Guards against a shortened fixture, with which the loop below would pass while checking
  // little.
  ASSERT_GT(table.size(), 40u);
  for (const auto& row : table) {
    const std::string url = row.at(0).get<std::string>();
    EXPECT_EQ(is_public_web_url(url), row.at(1).get<bool>()) << url;
  }
  // Bare hosts in the forms a URL may carry them.
  struct Case {
    const char* host;
    bool internal;
  } hosts[] = {
      {"127.0.0.1", true},      {"0x7f.1", true},        {"017700000001", true},   {"2130706433", true},
      {"[::1]", true},          {"::ffff:7f00:1", true}, {"[64:ff9b::a9fe:a9fe]", true}, {"[2002:c0a8:101::]", true},
      {"198.18.4.4", true},     {"203.0.113.1", true},   {"[3fff::1]", true},       {"LocalHost.", true},
      {"x.home.arpa", true},    {"intranet", true},      {"", true},                {"[v1.x]", true},
      {"8.8.8.8", false},       {"[2606:4700::1]", false}, {"[2002:808:808::]", false}, {"example.com", false},
      {"notlocal.example", false}, {"192.0.0.10", false}, {"256.1.1.1", false /* a name, by its form */},
  };
  for (const auto& c : hosts) EXPECT_EQ(is_internal_host(c.host), c.internal) << c.host;
}

// What a peer's page loads inside itself: network schemes by their host,
// data and blob reach none.
TEST(CoBrowseAddress, InternalSubresources) {
  struct Case {
    // Text that does not parse as a URL reaches no host and so gives false, whereas a URL whose
    // host is an unknown bracketed form gives true.
    const char* url;
    bool internal;
  } cases[] = {
      {"http://127.0.0.1:3000/admin", true}, {"https://[::1]/x.png", true},  {"ws://192.168.1.1/socket", true},
      {"WSS://localhost/", true},            {"http://0x7f.1/", true},       {"https://[v1.x]/", true},
      {"https://example.com/a.js", false},   {"wss://example.com/live", false}, {"data:image/png;base64,AA==", false},
      {"blob:https://example.com/5c1e", false}, {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reaches_internal_host(c.url), c.internal) << c.url;
  // Every http(s) row of the shared table: internal here exactly when a peer may not go there.
  std::ifstream in(CHORVIA_SOURCE_DIR "/tests/fixtures/cobrowse-addresses.json");
  ASSERT_TRUE(in);
  for (const auto& row : nlohmann::json::parse(in).at("peer")) {
    const std::string url = row.at(0).get<std::string>();
    // Rows with other schemes are skipped, because a refusal there can rest on the scheme and says
    // nothing about the host.
    if (url.starts_with("http://") || url.starts_with("https://"))
      EXPECT_EQ(reaches_internal_host(url), !row.at(1).get<bool>()) << url;
  }
}

TEST(CoBrowseScale, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each edge is multiplied and rounded, halves away from zero: 10.3 x 1.5 = 15.45 gives 15, 300.5
  // x 1.5 = 450.75 gives 451, and -2.5 gives -3. Factors of 0.1 or less, NaN and infinity leave
  // the rectangle unscaled. Results saturate at the 32-bit limits, a NaN coordinate becomes 0, and
  // width and height are at least 1.
  struct Case {
    CoBrowseRect in;
    double factor;
    Bounds out;
  } cases[] = {
      {{10.3, -4, 0.4, 300.5}, 1.5, {15, -6, 1, 451}},
      {{2.5, -2.5, 2.5, 2.5}, 1.0, {3, -3, 3, 3}},
      {{10, 20, 30, 40}, 0.1, {10, 20, 30, 40}},
      {{10, 20, 30, 40}, 0.05, {10, 20, 30, 40}},
      {{10, 20, 30, 40}, -2, {10, 20, 30, 40}},
      {{10, 20, 30, 40}, nan, {10, 20, 30, 40}},
      {{10, 20, 30, 40}, std::numeric_limits<double>::infinity(), {10, 20, 30, 40}},
      {{-1e12, 0, 1e12, 5}, 1.0, {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max(), 5}},
      {{nan, nan, nan, nan}, 2.0, {0, 0, 1, 1}},
      {{0, 0, 0, 1}, 1.0, {0, 0, 1, 1}},
      {{0, 0, -50, 1.4}, 1.0, {0, 0, 1, 1}},
      {{1, 1, 100, 100}, 2.0, {2, 2, 200, 200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale_cobrowse_rect(c.in, c.factor), c.out)
        << c.in.x << "," << c.in.y << "," << c.in.width << "," << c.in.height << " x" << c.factor;
  }
}

// The typeof guard makes the script do nothing in a page that has not defined the hook.
constexpr std::string_view kPrefix =
    "if (typeof window.__onNativeCoBrowseEvent === 'function') window.__onNativeCoBrowseEvent(";

// Cuts the JSON argument out of the call; the 2 is the length of the closing ");". A
// value-returning function cannot use ASSERT, so a mismatch is recorded and execution goes on;
// substr throws if the script is shorter than the prefix.
std::string payload_of(const std::string& script) {
  EXPECT_TRUE(script.starts_with(kPrefix)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  return script.substr(kPrefix.size(), script.size() - kPrefix.size() - 2);
}

TEST(CoBrowseForward, RewritesJsonSafely) {
  // Sorted keys, compact form.
  auto s = cobrowse_event_script(R"({"type":"scroll", "ry": 0.5 ,"anchor":null}  )");
  ASSERT_TRUE(s);
  EXPECT_EQ(payload_of(*s), R"({"anchor":null,"ry":0.5,"type":"scroll"})");

  // Line separators and everything outside ASCII escaped; "</" never left whole.
  const std::string hostile = "{\"title\":\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c</script><script>alert(1)</script>\xC3\xA9\"}";
  // The literal above is split before "b" and "c" because both are hex digits and would otherwise
  // be read as part of the \xA8 and \xA9 escapes.
  s = cobrowse_event_script(hostile);
  ASSERT_TRUE(s);
  const std::string payload = payload_of(*s);
  // Unsigned matters: as signed chars, bytes from 0x80 up would be negative and pass the
  // comparison.
  for (unsigned char c : payload) EXPECT_LT(c, 0x80);
  // An HTML parser ends a script element at "</script" even inside a string literal, so the pair
  // must not survive.
  EXPECT_EQ(payload.find("</"), std::string::npos);
  EXPECT_NE(payload.find("\\u2028"), std::string::npos);
  // Escaping changed the form, never the value.
  EXPECT_EQ(nlohmann::json::parse(payload), nlohmann::json::parse(hostile));

  // Any JSON value passes; whatever is not JSON, or is too large, is dropped.
  EXPECT_TRUE(cobrowse_event_script("42"));
  EXPECT_TRUE(cobrowse_event_script("\"text\""));
  for (std::string_view bad : {"", "{", "not json", "{\"a\":1} trailing", "{'a':1}", "\xFF\xFE"})
    EXPECT_FALSE(cobrowse_event_script(bad)) << bad;
  // Valid JSON whose quotes bring it to kMaxEventBytes + 2 bytes, so only the size limit can
  // reject it.
  std::string big = "\"" + std::string(kMaxEventBytes, 'x') + "\"";
  EXPECT_FALSE(cobrowse_event_script(big));
}

TEST(CoBrowseForward, NativeReportsAreJson) {
  // Compared after parsing, so key order and escaping style stay free; the quote and the non-ASCII
  // letter only have to survive the round trip.
  const auto text = native_report("url", "https://example.com/\"x", "T\xC3\xA9tle</script>");
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["type"], "url");
  EXPECT_EQ(j["url"], "https://example.com/\"x");
  EXPECT_EQ(j["title"], "T\xC3\xA9tle</script>");
  // Invalid UTF-8 in a title is replaced, never thrown.
  EXPECT_NO_THROW(nlohmann::json::parse(native_report("loaded", "https://a/", "bad \xFF")));
}

}  // namespace
