// Screen capture's desktop facility on X11: the RandR monitors, root-window grabs, the managed top-level windows
// and their images. Each operation opens its own connection to $DISPLAY, so operations may run on any threads at
// the same time and a program without a display starts all the same (its captures fail with a clear text).
#pragma once

#include "platform/screenshot_capture/capture_facility.h"

namespace platform_x11 {

[[nodiscard]] screenshot_capture::CaptureFacilityPtr make_x11_capture_facility();

} // namespace platform_x11
