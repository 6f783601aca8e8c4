/*
 * Checks two parsers that describe a display: one finds the monitor name in an EDID block, the
 * other reads a scale factor from X resource text. Both tests walk a table of named or literal
 * inputs and compare an optional, where an empty result means that the input held nothing usable.
 * The EDID inputs are mostly built by edid_with, which fills in just the descriptor area.
 */
#include "platform/x11/display_descriptors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform_x11::edid_monitor_name;
using platform_x11::xft_scale_factor;

// A 128-byte base block whose four descriptors are given as (tag, text); tag 0 leaves a detailed timing there.
std::vector<std::uint8_t> edid_with(std::vector<std::pair<std::uint8_t, std::string>> const& descriptors)
{
    std::vector<std::uint8_t> block(128, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        // The 18-byte descriptors start at 54, 72, 90 and 108, so the last ends at byte 125. The
        // header and the checksum stay zero, and the parser must find names without them.
        std::size_t const at = 54 + i * 18;
        block[at] = 0x01; // a pixel clock: a detailed timing
        if (i >= descriptors.size() || descriptors[i].first == 0)
            continue;
        // A zero pixel clock marks a display descriptor; the tag then sits at byte 3 and the text
        // at bytes 5 to 17.
        block[at] = 0;
        block[at + 3] = descriptors[i].first;
        std::string const& text = descriptors[i].second;
        // Longer text is cut at 13 bytes and shorter text padded with spaces.
        for (std::size_t j = 0; j < 13; ++j)
            block[at + 5 + j] = j < text.size() ? static_cast<std::uint8_t>(text[j]) : 0x20;
    }
    return block;
}

TEST(EdidMonitorName, TheFirstNameDescriptorCutAtItsLineFeed)
{
    struct Row {
        char const* name;
        std::vector<std::uint8_t> edid;
        std::optional<std::string> expected;
    };
    // The control-byte literal is split in two because \x01B would be read as a single hex escape.
    Row const rows[] = {
        {"after a timing and a serial", edid_with({{0, ""}, {0xFF, "SN123\n"}, {0xFC, "DELL U2720Q\n"}}), "DELL U2720Q"},
        {"thirteen characters without line feed", edid_with({{0xFC, "ABCDEFGHIJKLM"}}), "ABCDEFGHIJKLM"},
        {"padded with spaces", edid_with({{0xFC, "LG  "}}), "LG"},
        {"the first of two", edid_with({{0xFC, "ONE\n"}, {0xFC, "TWO\n"}}), "ONE"},
        {"control bytes stay printable", edid_with({{0xFC, "A\x01" "B\n"}}), "A?B"},
        {"no name descriptor", edid_with({{0xFF, "SN\n"}, {0xFE, "TEXT\n"}}), std::nullopt},
        {"an empty name", edid_with({{0xFC, "\n"}}), std::nullopt},
        {"a short block", std::vector<std::uint8_t>(100, 0), std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(edid_monitor_name(row.edid), row.expected);
    }
}

TEST(XftScaleFactor, XftDpiOverNinetySix)
{
    struct Row {
        char const* resources;
        std::optional<double> expected;
    };
    // The scale is the dpi divided by 96: 144 gives 1.5 and 120.0 gives 1.25. The key must match
    // in full, the value must be a positive number with nothing but white space after it, and
    // 100000 is refused as too large.
    Row const rows[] = {
        {"Xft.dpi:\t144\n", 1.5},
        {"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0},
        {"  Xft.dpi :  96  ", 1.0},
        {"Xft.dpi:\t120.0\r\n", 1.25},
        {"Xft.dpiX:\t144\n", std::nullopt},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t-96\n", std::nullopt},
        {"Xft.dpi:\tlarge\n", std::nullopt},
        {"Xft.dpi:\t144 dpi\n", std::nullopt},
        {"Xft.dpi:\t100000\n", std::nullopt},
        {"Xft.dpi\n", std::nullopt},
        {"", std::nullopt},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.resources);
        EXPECT_EQ(xft_scale_factor(row.resources), row.expected);
    }
}

} // namespace
