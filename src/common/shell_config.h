#pragma once
// The shell's compiled-in configuration: identity, the main window, the
// browser arguments of every web view, and the own origin the page is served
// from. Nothing here is read from disk.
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

}  // namespace chorvia
