#include "cua_actions/x11/text_keysyms.h"

#include "support/utf8.h"

#include <X11/keysym.h>

#include <cstdint>

namespace cua_actions::x11 {

namespace {

// The code points of the text; ill-formed bytes stand for U+FFFD each.
std::vector<char32_t> code_points(std::string_view utf8)
{
    std::string const text = utf8::lossy(utf8);
    std::vector<char32_t> points;
    for (std::size_t at = 0; at < text.size();) {
        auto const byte = static_cast<unsigned char>(text[at]);
        std::size_t const length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? byte : length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
        for (std::size_t next = 1; next < length && at + next < text.size(); ++next)
            point = (point << 6) | (static_cast<unsigned char>(text[at + next]) & 0x3F);
        points.push_back(point);
        at += length;
    }
    return points;
}

} // namespace

std::vector<unsigned long> text_keysyms(std::string_view utf8)
{
    auto const points = code_points(utf8);
    std::vector<unsigned long> keysyms;
    for (std::size_t at = 0; at < points.size(); ++at) {
        char32_t const point = points[at];
        if (point == U'\r' && at + 1 < points.size() && points[at + 1] == U'\n')
            continue;
        if (point == U'\n' || point == U'\r')
            keysyms.push_back(XK_Return);
        else if (point == U'\t')
            keysyms.push_back(XK_Tab);
        else if ((point >= 0x20 && point < 0x7F) || (point >= 0xA0 && point <= 0xFF))
            keysyms.push_back(point);
        else
            keysyms.push_back(0x01000000UL | point);
    }
    return keysyms;
}

std::size_t code_point_count(std::string_view utf8) { return code_points(utf8).size(); }

} // namespace cua_actions::x11
