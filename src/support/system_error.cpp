#include "support/system_error.h"

#include "support/str_cat.h"

#include <cstring>

std::string system_error_text(int error_number)
{
    // NB: strerror() shares one buffer between threads; the GNU strerror_r returns a pointer that is either into
    // our buffer or to a static text, and is safe either way.
    char buffer[256] {};
    return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

std::string os_error_text(int error_number) { return str_cat(system_error_text(error_number), " (os error ", error_number, ")"); }

std::string SystemError::message() const { return str_cat(call, ": ", system_error_text(error_number)); }
