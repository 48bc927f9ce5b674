#include "common/shell_config.h"

namespace chorvia {

AppContext build_app_context(const assets::AssetTable& assets) {
  AppContext ctx;
  ctx.assets = &assets;
  return ctx;
}

}  // namespace chorvia
