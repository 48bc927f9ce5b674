/*
 * Assembles the application context and fits the engine's switches to the graphics hardware, for
 * which a GL renderer name can be tested here.
 */
#include "common/shell_config.h"

#include <algorithm>
#include <cctype>

namespace chorvia {

AppContext build_app_context(const assets::AssetTable& assets) {
  AppContext ctx;
  // Only the address is kept, so the table must outlive the context.
  ctx.assets = &assets;
  return ctx;
}

std::string engine_arguments(std::string_view args, bool hardware_gpu) {
  if (hardware_gpu) return std::string(args);
  std::string out;
  while (!args.empty()) {
    const auto space = args.find(' ');
    const std::string_view arg = args.substr(0, space);
    args = space == std::string_view::npos ? std::string_view{} : args.substr(space + 1);
    // Repeated spaces give empty pieces, dropped here. Switches match whole, so one with "=value"
    // appended would stay.
    if (arg.empty() || std::ranges::find(kForcedGpuSwitches, arg) != std::end(kForcedGpuSwitches)) continue;
    if (!out.empty()) out += ' ';
    out += arg;
  }
  if (!out.empty()) out += ' ';
  out += kSoftwareWebGlSwitches;
  return out;
}

bool is_hardware_gl_renderer(std::string_view renderer) {
  std::string name;
  // The cast matters: tolower is undefined for negative char values.
  for (char c : renderer) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.find_first_not_of(" \t") == std::string::npos) return false;
  static constexpr std::string_view kSoftware[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                   "swiftshader", "microsoft basic render driver", "gdi generic"};
  // Substring match, since drivers add details: "llvmpipe (LLVM)" still counts as software.
  return std::ranges::none_of(kSoftware, [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

}  // namespace chorvia
