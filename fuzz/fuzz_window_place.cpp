// The main window's place file, which anything may have rewritten. Whatever the bytes, a record read from them
// has sizes of at least 1 within the limit, writes back as the same record, and clamps inside a work area that
// can hold it.
#include "fuzz_check.h"

#include "shell/window_place.h"

#include <array>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const place = shell::read_window_place(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!place)
        return 0;
    FUZZ_CHECK(place->normal.width >= 1 && place->normal.height >= 1);
    FUZZ_CHECK(place->normal.width <= 1'000'000 && place->normal.height <= 1'000'000);
    FUZZ_CHECK(shell::read_window_place(shell::window_place_json(*place)) == place);
    std::array<shell::Rect, 2> const areas{shell::Rect{0, 0, 1280, 800}, shell::Rect{1280, -200, 1920, 1080}};
    auto const clamped = shell::clamp_window_place(*place, areas);
    bool inside = false;
    for (auto const& area : areas) {
        inside = inside || (clamped.normal.x >= area.x && clamped.normal.y >= area.y &&
                            clamped.normal.x + clamped.normal.width <= area.x + area.width &&
                            clamped.normal.y + clamped.normal.height <= area.y + area.height);
    }
    FUZZ_CHECK(inside);
    return 0;
}
