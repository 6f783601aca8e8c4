#include "logging/log_environment.h"

#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace logging {

// The value of `entry` ("NAME=value") when its name is `name`.
static char const* value_if_named(char const* entry, std::string_view name)
{
    // NB: Byte by byte, stopping at the first difference, so a shorter entry is never read past its end.
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (entry[i] != name[i])
            return nullptr;
    }
    return entry[name.size()] == '=' ? entry + name.size() + 1 : nullptr;
}

LogEnvironment read_log_environment()
{
    LogEnvironment found;
    if (!environ)
        return found;
    // NB: getenv answers the first entry of a name, so a later duplicate never replaces one already found.
    auto take = [](char const*& slot, char const* value) {
        if (!slot)
            slot = value;
    };
    for (char** entry = environ; *entry; ++entry) {
        char const* text = *entry;
        switch (text[0]) {
        case 'H':
            if (auto value = value_if_named(text, "HOME"))
                take(found.home, value);
            break;
        case 'U':
            if (auto value = value_if_named(text, "USERPROFILE"))
                take(found.user_profile, value);
            break;
        case 'T':
            if (auto value = value_if_named(text, "TZ"))
                take(found.tz, value);
            break;
        case 'K':
            if (auto value = value_if_named(text, "KELVO_DEBUG"))
                take(found.debug, value);
            break;
        default:
            break;
        }
    }
    return found;
}

} // namespace logging
