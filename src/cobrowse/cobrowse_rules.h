#pragma once
// The co-browse view's rules that need no web engine: address checks, the
// placement of the view in window pixels, and the page call that relays one
// event of the view to the main page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/command_args.h"

namespace chorvia::cobrowse {

struct UrlError {
  std::string text;
};

// An address the page asked the view to show: trimmed, parsed as an absolute
// URL, http or https only. Answers the URL's serialisation (scheme and host in
// lower case, default port dropped, an empty path made "/") or the error text
// ("Empty URL", "Invalid URL: …", "Unsupported URL scheme: …").
std::variant<std::string, UrlError> validate_cobrowse_url(std::string_view text);

// True for the schemes a page shown in the view may load anything from.
bool is_allowed_subresource_scheme(std::string_view scheme);

// True when the text begins with "http://" or "https://" (exact, lower case)
// and is longer than the scheme alone.
bool is_reportable_url(std::string_view url);

// Whether a host (a name or an IP address in any form inet_aton or a URL
// reads, IPv6 with or without brackets) lies on someone's own machine or
// network. Addresses by the shared table's ranges (the longest prefix
// decides; IPv4 inside IPv6 is judged as IPv4); names by their form only:
// well-known local names and single labels. Empty counts as internal.
bool is_internal_host(std::string_view host);

// An http(s) URL whose host is public by is_internal_host: what a view showing
// a peer's address may go on to load.
bool is_public_web_url(std::string_view url);

// A network address (http, https, ws or wss) whose host is internal by
// is_internal_host; other schemes (data, blob) reach no host and answer false.
bool reaches_internal_host(std::string_view url);

// The view's placement in window pixels.
struct Bounds {
  std::int32_t x = 0, y = 0, width = 1, height = 1;
  bool operator==(const Bounds&) const = default;
};

// Scales a rectangle in the page's CSS pixels by the main page's zoom factor
// (a factor not above 0.1, or not a number, counts as 1): each value rounded
// half away from zero, clamped to the 32-bit range, NaN made 0; a width or
// height below 2 becomes 1.
Bounds scale_cobrowse_rect(const CoBrowseRect& rect, double factor);

// Largest message of the view that is relayed to the page.
inline constexpr std::size_t kMaxEventBytes = 64 * 1024;

// The script that hands one event (a JSON text) to the main page's
// __onNativeCoBrowseEvent: the value written again as compact JSON with
// sorted keys and every character outside ASCII escaped. Nothing for a text
// that is not JSON, or is too large.
std::optional<std::string> cobrowse_event_script(std::string_view message);

// The JSON text of a native report ("url" or "loaded").
std::string native_report(std::string_view type, std::string_view url, std::string_view title);

}  // namespace chorvia::cobrowse
