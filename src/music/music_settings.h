#pragma once
// Settings of the music service behind listen-together and its embeds.
#include <array>
#include <string_view>

namespace chorvia::music {

// A new-window request whose URI contains this text (case-sensitive) opens
// the login window instead.
inline constexpr std::string_view kMusicServiceDomain = "spotify.com";

inline constexpr std::string_view kLoginUrl =
    "https://accounts.spotify.com/login?continue=https%3A%2F%2Fopen.spotify.com%2F";

// Checked in this order: the web player, then the accounts origin.
inline constexpr std::array<std::string_view, 2> kCookieOrigins = {"https://open.spotify.com",
                                                                   "https://accounts.spotify.com"};

inline constexpr std::array<std::string_view, 2> kSessionCookieNames = {"sp_dc", "sp_key"};

inline constexpr std::string_view kLoginWindowLabel = "spotify_auth";
inline constexpr std::string_view kLoginWindowTitle = "Connect Spotify Account — Chorvia";
inline constexpr int kLoginWindowWidth = 500;
inline constexpr int kLoginWindowHeight = 680;
inline constexpr int kWatcherChecks = 240;

inline constexpr std::string_view kRefreshScript =
    "if (typeof window.refreshAllSpotifyEmbeds === 'function') window.refreshAllSpotifyEmbeds();";

}  // namespace chorvia::music
