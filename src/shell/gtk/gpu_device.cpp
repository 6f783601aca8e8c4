/*
 * Looks for device nodes by name alone, without opening them; a missing `dri` folder gives an
 * empty iteration through the error code, and so false.
 */
#include "shell/gtk/gpu_device.h"

namespace shell_gtk {

bool has_gpu_device(std::filesystem::path const& devices)
{
    std::error_code error;
    if (std::filesystem::exists(devices / "nvidia0", error))
        return true;
    for (auto const& entry : std::filesystem::directory_iterator(devices / "dri", error)) {
        auto const name = entry.path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD"))
            return true;
    }
    return false;
}

} // namespace shell_gtk
