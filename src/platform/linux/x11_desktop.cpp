// The X11 desktop platform (placeholder: no view, no capture).
#include "capture/desktop_platform.h"

namespace chorvia::capture {
namespace {
class NoDesktop final : public DesktopPlatform {
 public:
  std::unique_ptr<DesktopView> open_view() override { return nullptr; }
  CaptureStart start_capture(const CaptureTarget&, const CaptureSettings&, HandlerFactory) override {
    return {nullptr, "no display"};
  }
};
}  // namespace
std::shared_ptr<DesktopPlatform> make_native_desktop_platform() { return std::make_shared<NoDesktop>(); }
}  // namespace chorvia::capture
