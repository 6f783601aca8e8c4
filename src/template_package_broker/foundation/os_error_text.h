// How the template commands word a failed system call for the interface: the system's text for the errno and
// the raw code, "Permission denied (os error 13)". Pure; any thread.
#pragma once

#include <string>

namespace template_package_broker {

[[nodiscard]] std::string os_error_text(int error_number);

} // namespace template_package_broker
