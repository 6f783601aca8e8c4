// Whether the machine has a graphics device its GL drivers can draw with. Without one, the web engine's
// compositing runs on a software rasteriser, which costs more than painting the page directly.
#pragma once

#include <filesystem>

namespace shell_gtk {

// A DRM device (dri/card*, dri/renderD*) or the proprietary driver's device (nvidia0) under `devices`.
[[nodiscard]] bool has_gpu_device(std::filesystem::path const& devices = "/dev");

} // namespace shell_gtk
