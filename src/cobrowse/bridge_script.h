#pragma once
#include <string_view>

namespace chorvia::cobrowse {

// The co-browse bridge script (src/cobrowse/bridge/*.js with the shared tables), compiled in.
std::string_view bridge_script();

// Browse Together's shared tables (web/src/activities/cobrowse-tables.json),
// compiled in: address ranges, local names, the sign-in keys.
std::string_view cobrowse_tables_json();

}  // namespace chorvia::cobrowse
