#pragma once
// The installer hand-off: a checked http(s) URL handed to the desktop's URL
// opener as a single argument (no shell in between).
#include <string>
#include <string_view>

#include "bridge/outcome.h"

namespace chorvia {

// Removes Unicode white space (the White_Space property) from both ends of a
// UTF-8 text. Invalid UTF-8 is left as it is.
std::string trim_unicode_whitespace(std::string_view text);

// True when the text begins with "https://" or "http://" (byte for byte).
bool installer_url_scheme_ok(std::string_view url);

// Starts `program` with `url` as its only argument and waits up to
// `wait_ms` for it: a non-zero exit (or a failed start) is a failure, a
// program still running after the wait counts as success. The program gets
// the shell's environment without the browser engine's variables (the
// shell's own engine flags must not reach a browser built on the same
// engine).
bool open_url_with(const std::string& program, const std::string& url, int wait_ms = 5000);

// Makes every current and later wait of open_url_with end at once (the
// program counts as started): the shell is going away.
void stop_waiting_for_url_openers();

// The body of install_native_desktop_update. `opener` is the desktop's URL
// opener program (xdg-open in the shell).
Outcome install_native_desktop_update(const std::string& installer_url, const std::string& opener);

}  // namespace chorvia
