#include "common/shell_config.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace chorvia {

AppContext build_app_context(const assets::AssetTable& assets) {
  AppContext ctx;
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
    if (arg.empty() || std::ranges::find(kForcedGpuSwitches, arg) != std::end(kForcedGpuSwitches)) continue;
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

bool has_hardware_gpu(const char* dri_dir) {
  DIR* d = opendir(dri_dir);
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace chorvia
