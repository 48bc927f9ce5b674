#pragma once
// Scripts the shell runs in the main page to hand it an event. The event is
// serialised as JSON only (never spliced text), ASCII-only and with "</"
// broken up, so the script is safe in any script context.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace chorvia::common {

// "if (typeof window.<function> === 'function') window.<function>(<event>);"
// `function` is one of the shell's own fixed names, never outside input.
std::string page_event_script(std::string_view function, const nlohmann::json& event);

}  // namespace chorvia::common
