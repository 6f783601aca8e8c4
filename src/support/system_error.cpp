#include "support/system_error.h"

#include "support/str_cat.h"

#include <cstring>

std::string SystemError::message() const
{
    // NB: strerror() shares one buffer between threads; the GNU strerror_r returns a pointer that is either into
    // our buffer or to a static text, and is safe either way.
    char buffer[256] {};
    char const* text = strerror_r(error_number, buffer, sizeof buffer);
    return str_cat(call, ": ", std::string_view(text));
}
