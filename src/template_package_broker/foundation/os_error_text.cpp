/*
 * Puts the raw number after the system's wording, so the errno survives whatever that says.
 */
#include "template_package_broker/foundation/os_error_text.h"

#include "support/system_error.h"

namespace template_package_broker {

std::string os_error_text(int error_number)
{
    return system_error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace template_package_broker
