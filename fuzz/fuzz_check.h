// What the fuzz targets share: a check that stops the run with a message when a property does not hold, so
// libFuzzer records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                                   \
    do {                                                                                                        \
        if (!(condition))                                                                                       \
            fuzz_check::fail(#condition, __FILE__, __LINE__);                                                   \
    } while (false)

namespace fuzz_check {

[[noreturn]] inline void fail(char const* condition, char const* file, int line)
{
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
    std::abort();
}

inline std::string_view text_of(unsigned char const* data, std::size_t size)
{
    return {reinterpret_cast<char const*>(data), size};
}

} // namespace fuzz_check
