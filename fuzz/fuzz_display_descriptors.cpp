// The EDID block and the resource database text come from the X server: any bytes must give a printable name of
// at most 13 characters, or none, and a scale that is positive and bounded, or none.
#include "platform/x11/display_descriptors.h"

#include "fuzz_check.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const name = platform_x11::edid_monitor_name(std::span<std::uint8_t const>(data, size));
    if (name) {
        FUZZ_CHECK(!name->empty() && name->size() <= 13);
        for (char const c : *name)
            FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    }
    auto const scale = platform_x11::xft_scale_factor(std::string_view(reinterpret_cast<char const*>(data), size));
    if (scale)
        FUZZ_CHECK(*scale > 0 && *scale <= 16);
    return 0;
}
