#pragma once
// Capture of the primary screen or one window on X11. Each capture runs on
// its own thread with its own connection: the first frame is delivered at
// once, later ones only when the content changed (Damage) or the cursor
// moved or changed shape (XFixes), never closer than the minimum update
// interval. A window is captured from its own pixmap (Composite), so covered
// parts show. The capture reports closing when its window is destroyed.
#include "capture/desktop_platform.h"

namespace chorvia::platform::x11 {

capture::CaptureStart start_x11_capture(const capture::CaptureTarget& target, const capture::CaptureSettings& settings,
                                        capture::HandlerFactory make_handler);

}  // namespace chorvia::platform::x11
