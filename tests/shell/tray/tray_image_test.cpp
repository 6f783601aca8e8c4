#include "shell/tray/tray_image.h"

#include <gtest/gtest.h>

namespace {

TEST(TrayImage, PixelsBecomeArgbInNetworkOrder)
{
    std::vector<std::uint8_t> const rgba{0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd};
    auto const image = windows_tray::copy_tray_image(rgba, 2, 1);
    EXPECT_EQ(windows_tray::argb32_network_order(image),
              (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
}

TEST(TrayImage, ABufferThatDoesNotMatchItsSizeGivesNoPixmap)
{
    struct Row {
        char const* name;
        std::size_t bytes;
        std::uint32_t width;
        std::uint32_t height;
    };
    Row const rows[] = {
        {"short", 15, 2, 2},
        {"long", 20, 2, 2},
        {"no pixels", 0, 0, 0},
        {"zero width", 4, 0, 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> const rgba(row.bytes, 0x7f);
        EXPECT_TRUE(windows_tray::argb32_network_order(windows_tray::copy_tray_image(rgba, row.width, row.height)).empty());
    }
}

} // namespace
