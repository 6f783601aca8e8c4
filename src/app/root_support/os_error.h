// The description of a failed system call as the interface sees it in error texts.
#pragma once

#include <string>

namespace renderer_fs {

// "No such file or directory (os error 2)".
std::string describe_os_error(int error_number);

} // namespace renderer_fs
