/*
 * Packs a small in-memory site, builds a lookup table from it and checks which file and bytes each
 * request path yields, including when the stored data is damaged. The asset tests share one
 * constant file map, which goes through pack_assets and make_table before find_asset or
 * serve_asset reads the result. The remaining tests cover the browser switches: their fixed text,
 * how engine_arguments rewrites them when there is no hardware GPU, and how a GL renderer string
 * decides whether there is one. Nothing here starts a browser or opens a GL context.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "assets/pack.h"
#include "common/shell_config.h"

using namespace chorvia;
using namespace chorvia::assets;

namespace {

// The PNG entry passes its length, 10, because its last two bytes are NUL and a plain C string
// would stop before them. The empty file checks that zero bytes still count as a found asset.
const std::map<std::string, std::string> kFiles = {
    {"/index.html", "<!doctype html><title>page</title>"},
    {"/app.js", "console.log('app');"},
    {"/style.css", "body{}"},
    {"/copy.js", "console.log('app');"},  // same bytes as app.js
    {"/about.html", "<p>about</p>"},
    {"/docs/index.html", "<p>docs</p>"},
    {"/icons/icon-192.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
    {"/empty.txt", ""},
};

}  // namespace

TEST(Assets, ServesPathsAndFallbacks) {
  // Each case gives the request path, the key that must answer it and the MIME type. A query or
  // fragment is cut off, a missing leading slash is tolerated, and "/about" finds "/about.html"
  // while "/docs" finds its index page. Whatever matches no key gets "/index.html": ".." is not
  // resolved, so "/icons/../app.js" does not reach "/app.js", and "/APP.JS" misses because keys
  // are case-sensitive.
  auto owned = make_table(pack_assets(kFiles));
  struct Case {
    std::string path, key, mime;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/app.js?v=5.4", "/app.js", "text/javascript"},
      {"/app.js#frag", "/app.js", "text/javascript"},
      {"app.js", "/app.js", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/missing/page", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
      {"/icons/../app.js", "/index.html", "text/html"},
      {"/APP.JS", "/index.html", "text/html"},
      {"/icons/icon-192.png", "/icons/icon-192.png", "image/png"},
      {"/empty.txt", "/empty.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(owned.table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->path, c.key) << c.path;
    EXPECT_EQ(served->mime, c.mime) << c.path;
    // Comparing with the source map proves the round trip through packing, not just the choice of
    // key.
    EXPECT_EQ(served->bytes, kFiles.at(c.key)) << c.path;
  }
}

TEST(Assets, IdenticalContentsAreStoredOnce) {
  auto packed = pack_assets(kFiles);
  auto owned = make_table(packed);
  const auto* a = find_asset(owned.table, "/app.js");
  const auto* b = find_asset(owned.table, "/copy.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->offset, b->offset);
  EXPECT_EQ(a->size, b->size);
  std::map<std::string, std::string> without = kFiles;
  without.erase("/copy.js");
  // Packing without the duplicate must give a blob of the same size, so the second copy costs no
  // stream bytes.
  EXPECT_EQ(pack_assets(without).blob.size(), packed.blob.size());
  // Every key sits in its own slot of a power-of-two table.
  EXPECT_EQ(owned.table.slot_count & (owned.table.slot_count - 1), 0u);
  // A key lost to a slot collision while the table was filled would come back null here.
  for (const auto& [path, bytes] : kFiles) EXPECT_TRUE(find_asset(owned.table, path)) << path;
}

TEST(Assets, CorruptStreamIsAnErrorNotACrash) {
  auto packed = pack_assets(kFiles);
  auto owned = make_table(packed);
  const auto* js = find_asset(owned.table, "/app.js");
  ASSERT_TRUE(js);
  // Garble the stream in place.
  for (std::uint32_t i = 0; i < js->size; ++i) owned.blob[js->offset + i] ^= 0x5A;
  EXPECT_FALSE(serve_asset(owned.table, "/app.js"));
  // Fails along with "/app.js" because both entries point at the same stored stream.
  EXPECT_FALSE(serve_asset(owned.table, "/copy.js"));
  // The damage stays local: a file with its own stream is still served.
  EXPECT_TRUE(serve_asset(owned.table, "/style.css"));

  // A stream whose recorded length is wrong is refused too.
  auto owned2 = make_table(packed);
  // Unused slots have a null path, so it is tested before the string is built. "body{}" unpacks to
  // 6 bytes while the entry now claims 7.
  for (auto& e : owned2.entries)
    if (e.path && std::string(e.path) == "/style.css") e.raw_size += 1;
  EXPECT_FALSE(serve_asset(owned2.table, "/style.css"));
  // An entry pointing past the blob is refused.
  auto owned3 = make_table(packed);
  for (auto& e : owned3.entries)
    if (e.path && std::string(e.path) == "/index.html") e.offset = 1u << 30;
  // "/" resolves to the damaged index entry, so a refused page yields nothing rather than falling
  // back to another file.
  EXPECT_FALSE(serve_asset(owned3.table, "/"));
}

TEST(Assets, GeneratedSourceNamesEveryKey) {
  auto src = table_source(pack_assets(kFiles), "blob");
  for (const auto& [path, bytes] : kFiles) EXPECT_NE(src.find("\"" + path + "\""), std::string::npos) << path;
}

TEST(ShellConfig, BrowserArgumentsText) {
  // Pins the length of the switch text, so an edit that changes it must update this number as
  // well.
  EXPECT_EQ(WEBVIEW_BROWSER_ARGS.size(), 436u);
  EXPECT_EQ(WEBVIEW_BROWSER_ARGS.find("  "), std::string_view::npos);
  EXPECT_EQ(WEBVIEW_BROWSER_ARGS.find('\n'), std::string_view::npos);
  EXPECT_TRUE(WEBVIEW_BROWSER_ARGS.starts_with("--disable-features=msWebOOUI,"));
  EXPECT_TRUE(WEBVIEW_BROWSER_ARGS.ends_with("--enable-accelerated-video-encode"));
  AssetTable empty;
  auto ctx = build_app_context(empty);
  // The context holds the table's address, not a copy, so the table has to outlive the context.
  EXPECT_EQ(ctx.assets, &empty);
  EXPECT_EQ(ctx.browser_args, WEBVIEW_BROWSER_ARGS);
  EXPECT_EQ(ctx.main_window.width, 1280);
  EXPECT_EQ(ctx.main_window.min_height, 600);
}


// Without a hardware GPU the forced GPU switches are left out, everything
// else is kept in order and WebGL keeps a GL on the CPU; with one, the text
// goes to the engine as it stands.
TEST(ShellConfig, EngineArgumentsPerGpu) {
  EXPECT_EQ(engine_arguments(WEBVIEW_BROWSER_ARGS, true), WEBVIEW_BROWSER_ARGS);
  const std::string soft = engine_arguments(WEBVIEW_BROWSER_ARGS, false);
  EXPECT_EQ(soft,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,SameSiteByDefaultCookies,"
            "CookiesWithoutSameSiteMustBeSecure,ThirdPartyStoragePartitioning,TrackingProtection3pcd "
            "--enable-features=HardwareMediaKeyHandling,CanvasOopRasterization,EncryptedMedia "
            "--autoplay-policy=no-user-gesture-required --enable-zero-copy --enable-accelerated-video-decode "
            "--enable-accelerated-video-encode --enable-webgl-software-rendering --disable-gpu-compositing "
            "--disable-accelerated-2d-canvas");
  struct Case {
    const char* in;
    const char* out;
  };
  const std::string webgl(kSoftwareWebGlSwitches);
  // Switches are matched as whole words, so the same name with "=1" or "-x" after it is kept. Each
  // kept switch is followed by one space, and the WebGL switches come last: "--a
  // --enable-gpu-rasterization --b" becomes "--a --b " plus those. Empty input yields them alone.
  const Case cases[] = {
      {"", ""},
      {"--ignore-gpu-blocklist", ""},
      {"--a --enable-gpu-rasterization --b", "--a --b "},
      {"--enable-gpu-rasterization=1 --ignore-gpu-blocklist-x", "--enable-gpu-rasterization=1 --ignore-gpu-blocklist-x "},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_arguments(c.in, false), c.out + webgl) << c.in;
}

// "Hardware GPU" is what GL reports, not which device files exist: a GPU
// without a render node is one, a render node Mesa cannot use leaves it on a
// software rasterizer, which is not.
TEST(ShellConfig, HardwareGpuByTheRendererGlReports) {
  struct Case {
    const char* renderer;
    bool hardware;
  };
  // Software names count anywhere in the string and in any letter case, and a blank name is not
  // hardware. "LLVM" alone must not decide it, since the AMD driver string names it too.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", false},
      {"Gallium 0.4 on llvmpipe (LLVM 3.4, 128 bits)", false},
      {"softpipe", false},
      {"Mesa DRI Intel(R) HD Graphics (swrast)", false},
      {"Software Rasterizer", false},
      {"Google SwiftShader", false},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", false},
      {"Microsoft Basic Render Driver", false},
      {"GDI Generic", false},
      {"LLVMPIPE", false},
      {"", false},
      {"   ", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", true},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", true},
      {"virgl (Intel(R) UHD Graphics 630)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hardware_gl_renderer(c.renderer), c.hardware) << c.renderer;
}
