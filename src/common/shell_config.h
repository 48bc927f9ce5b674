#pragma once
// The shell's compiled-in configuration: identity, the main window, the
// browser arguments of every web view, and the own origin the page is served
// from. Nothing here is read from disk.
#include <string>
#include <string_view>

#include "assets/asset_table.h"

namespace chorvia {

inline constexpr std::string_view kAppIdentifier = "com.chorvia.desktop";
inline constexpr std::string_view kProductName = "Chorvia";
inline constexpr std::string_view kPackageVersion = "1.2.11";
inline constexpr unsigned kNativeShellVersion = 9;

// The page is served from this scheme and host; its origin is kOwnOrigin.
inline constexpr std::string_view kOwnScheme = "chorvia";
inline constexpr std::string_view kOwnHost = "app";
inline constexpr std::string_view kOwnOrigin = "chorvia://app";

// Name of the persistent web profile every web view of the shell shares.
inline constexpr std::string_view kProfileName = "chorvia";

// Desktop URL opener used for the installer hand-off.
inline constexpr std::string_view kUrlOpener = "xdg-open";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;
  int width, height;
  int min_width, min_height;
  bool centered;
};

inline constexpr WindowConfig kMainWindow{"main", "Chorvia", "index.html", 1280, 820, 850, 600, true};

// Given whole to the browser engine of every web view the shell creates.
inline constexpr std::string_view WEBVIEW_BROWSER_ARGS =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,SameSiteByDefaultCookies,"
    "CookiesWithoutSameSiteMustBeSecure,ThirdPartyStoragePartitioning,TrackingProtection3pcd "
    "--enable-features=HardwareMediaKeyHandling,CanvasOopRasterization,EncryptedMedia "
    "--autoplay-policy=no-user-gesture-required --ignore-gpu-blocklist --enable-gpu-rasterization "
    "--enable-zero-copy --enable-accelerated-video-decode --enable-accelerated-video-encode";

struct AppContext {
  std::string_view identifier = kAppIdentifier;
  std::string_view product_name = kProductName;
  std::string_view version = kPackageVersion;
  WindowConfig main_window = kMainWindow;
  std::string_view browser_args = WEBVIEW_BROWSER_ARGS;
  const assets::AssetTable* assets = nullptr;
};

// Builds the application context around the compiled-in asset table. Runs on
// the start-up thread with the large stack.
AppContext build_app_context(const assets::AssetTable& assets);

// The switches that force the engine's GPU paths past its own judgement.
// Without a hardware GPU the engine would run them on a software GL, where
// every new kind of drawing compiles shaders on the CPU: the first frames of
// the page take seconds. They are left out on such machines.
inline constexpr std::string_view kForcedGpuSwitches[] = {"--ignore-gpu-blocklist", "--enable-gpu-rasterization"};

// Without a hardware GPU the window is drawn by Qt Quick's software renderer
// and the engine composites and rasterizes in software, redrawing only what
// changed; these switches keep a GL on the CPU for WebGL alone (the engine's
// own switch for that, which needs compositing to stay in software), so that
// pages and co-browsed sites that need WebGL still get it. 2D canvases stay
// in software as well.
inline constexpr std::string_view kSoftwareWebGlSwitches =
    "--enable-webgl-software-rendering --disable-gpu-compositing --disable-accelerated-2d-canvas";

// The engine's command line: `args` as they stand with a hardware GPU;
// otherwise without the forced GPU switches and with kSoftwareWebGlSwitches.
std::string engine_arguments(std::string_view args, bool hardware_gpu);

// Whether an OpenGL renderer, by the name GL reports for it (GL_RENDERER),
// is a hardware GPU: not a software rasterizer (Mesa's llvmpipe, softpipe
// or swrast, SwiftShader, Windows' basic render driver) and not empty (no
// GL at all).
bool is_hardware_gl_renderer(std::string_view renderer);

}  // namespace chorvia
