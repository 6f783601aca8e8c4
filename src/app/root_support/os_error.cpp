#include "app/root_support/os_error.h"

#include "support/str_cat.h"

#include <system_error>

namespace renderer_fs {

std::string describe_os_error(int error_number)
{
    return str_cat(std::system_category().message(error_number), " (os error ", error_number, ")");
}

} // namespace renderer_fs
