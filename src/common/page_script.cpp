#include "common/page_script.h"

namespace chorvia::common {

std::string page_event_script(std::string_view function, const nlohmann::json& event) {
  const std::string json = event.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  // "</" only ever occurs inside strings; escaped, it cannot end a script element.
  std::string safe;
  safe.reserve(json.size() + 8);
  for (std::size_t i = 0; i < json.size(); ++i) {
    safe += json[i];
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') safe += '\\';
  }
  const std::string fn(function);
  return "if (typeof window." + fn + " === 'function') window." + fn + "(" + safe + ");";
}

}  // namespace chorvia::common
