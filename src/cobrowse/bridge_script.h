#pragma once
#include <string_view>

namespace chorvia::cobrowse {

// The co-browse bridge script (src/cobrowse/bridge_script.js), compiled in.
std::string_view bridge_script();

}  // namespace chorvia::cobrowse
