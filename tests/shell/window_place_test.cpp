// The main window's stored place: the record read back as outside input, and the place clamped onto the monitors
// that are present now.
#include "shell/window_place.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using shell::Rect;
using shell::WindowPlace;

TEST(WindowPlaceRecord, ReadsOnlyAWellFormedRecord)
{
    WindowPlace const place{.normal = {-40, 30, 1000, 700}, .maximized = true};
    EXPECT_EQ(shell::read_window_place(shell::window_place_json(place)), place);

    struct Case {
        char const* what;
        char const* text;
    };
    for (auto const& row : std::vector<Case>{
             {"empty", ""},
             {"not JSON", "{\"x\":1,"},
             {"an array", "[1,2,3,4,false]"},
             {"a key missing", R"({"x":1,"y":2,"width":3,"maximized":false})"},
             {"an extra key", R"({"x":1,"y":2,"width":3,"height":4,"maximized":false,"z":1})"},
             {"a fraction", R"({"x":1.5,"y":2,"width":3,"height":4,"maximized":false})"},
             {"a text number", R"({"x":"1","y":2,"width":3,"height":4,"maximized":false})"},
             {"zero width", R"({"x":1,"y":2,"width":0,"height":4,"maximized":false})"},
             {"past the limit", R"({"x":1,"y":2,"width":3,"height":1000001,"maximized":false})"},
             {"huge", R"({"x":18446744073709551615,"y":2,"width":3,"height":4,"maximized":false})"},
             {"far negative", R"({"x":-1000001,"y":2,"width":3,"height":4,"maximized":false})"},
             {"maximized as a number", R"({"x":1,"y":2,"width":3,"height":4,"maximized":1})"},
         }) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(shell::read_window_place(row.text), std::nullopt);
    }
}

TEST(WindowPlaceClamp, MovesThePlaceOntoAPresentMonitor)
{
    std::vector<Rect> const two{{0, 0, 1920, 1050}, {1920, 0, 1280, 800}};
    struct Case {
        char const* what;
        Rect stored;
        Rect expected;
    };
    for (auto const& row : std::vector<Case>{
             {"inside the first", {100, 80, 1200, 800}, {100, 80, 1200, 800}},
             {"mostly on the second", {2000, 100, 1000, 600}, {2000, 100, 1000, 600}},
             {"too big for the second", {1950, 10, 1280, 900}, {1920, 0, 1280, 800}},
             {"past the right edge", {3000, 500, 800, 600}, {2400, 200, 800, 600}},
             {"on a monitor that is gone", {-3000, -2000, 800, 600}, {0, 0, 800, 600}},
         }) {
        SCOPED_TRACE(row.what);
        auto const clamped = shell::clamp_window_place({.normal = row.stored, .maximized = true}, two);
        EXPECT_EQ(clamped.normal, row.expected);
        EXPECT_TRUE(clamped.maximized);
    }
    EXPECT_EQ(shell::clamp_window_place({.normal = {5, 5, 10, 10}}, {}).normal, (Rect{5, 5, 10, 10}));
}

TEST(WindowPlaceDefault, TheConfiguredSizeFitsTheWorkArea)
{
    EXPECT_EQ(shell::default_window_rect(1280, 900, {0, 0, 1280, 800}), (Rect{0, 0, 1280, 800}));
    EXPECT_EQ(shell::default_window_rect(1280, 900, {0, 0, 1920, 1080}), (Rect{320, 90, 1280, 900}));
    EXPECT_EQ(shell::default_window_rect(1280, 900, {100, 30, 1280, 770}), (Rect{100, 30, 1280, 770}));
}

} // namespace
