#include "core/context/window_icon.h"

#include <array>

namespace app_context {

namespace {

constexpr std::size_t PIXEL_COUNT = WINDOW_ICON_SIZE * WINDOW_ICON_SIZE;
constexpr int SAMPLES_PER_AXIS = 4;

struct Point {
    double x;
    double y;
};

constexpr double clamp(double value, double low, double high)
{
    return value < low ? low : (value > high ? high : value);
}

// A square from 1 to 31 with corners of radius 7.
constexpr bool in_rounded_square(Point p)
{
    constexpr double LOW = 8.0;
    constexpr double HIGH = 24.0;
    constexpr double RADIUS = 7.0;
    if (p.x < 1.0 || p.x > 31.0 || p.y < 1.0 || p.y > 31.0)
        return false;
    double const dx = p.x - clamp(p.x, LOW, HIGH);
    double const dy = p.y - clamp(p.y, LOW, HIGH);
    return dx * dx + dy * dy <= RADIUS * RADIUS;
}

// Within half the stroke width of the segment from a to b.
constexpr bool on_stroke(Point p, Point a, Point b, double half_width)
{
    double const vx = b.x - a.x;
    double const vy = b.y - a.y;
    double const t = clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    double const dx = p.x - (a.x + t * vx);
    double const dy = p.y - (a.y + t * vy);
    return dx * dx + dy * dy <= half_width * half_width;
}

// A "K": one upright and two arms meeting at its middle.
constexpr bool in_letter(Point p)
{
    constexpr double HALF = 1.6;
    return on_stroke(p, { 11.0, 8.0 }, { 11.0, 24.0 }, HALF) || on_stroke(p, { 12.0, 17.0 }, { 21.5, 8.0 }, HALF)
        || on_stroke(p, { 14.5, 15.0 }, { 21.5, 24.0 }, HALF);
}

constexpr std::uint8_t mix(double from, double to, double amount)
{
    return static_cast<std::uint8_t>(from + (to - from) * amount + 0.5);
}

constexpr std::array<std::uint8_t, PIXEL_COUNT * 4> draw_icon()
{
    std::array<std::uint8_t, PIXEL_COUNT * 4> pixels {};
    constexpr double SAMPLES = SAMPLES_PER_AXIS * SAMPLES_PER_AXIS;
    for (std::uint32_t row = 0; row < WINDOW_ICON_SIZE; ++row) {
        for (std::uint32_t column = 0; column < WINDOW_ICON_SIZE; ++column) {
            int shape = 0;
            int letter = 0;
            for (int sy = 0; sy < SAMPLES_PER_AXIS; ++sy) {
                for (int sx = 0; sx < SAMPLES_PER_AXIS; ++sx) {
                    Point const p { column + (sx + 0.5) / SAMPLES_PER_AXIS, row + (sy + 0.5) / SAMPLES_PER_AXIS };
                    if (!in_rounded_square(p))
                        continue;
                    ++shape;
                    letter += in_letter(p) ? 1 : 0;
                }
            }
            std::size_t const at = (row * WINDOW_ICON_SIZE + column) * 4;
            if (shape == 0)
                continue;
            // A blue that darkens towards the bottom, with the white letter blended over it.
            double const depth = row / double(WINDOW_ICON_SIZE - 1);
            double const white = letter / double(shape);
            pixels[at] = mix(mix(0x4f, 0x2d, depth), 0xff, white);
            pixels[at + 1] = mix(mix(0x7c, 0x4f, depth), 0xff, white);
            pixels[at + 2] = mix(mix(0xff, 0xd6, depth), 0xff, white);
            pixels[at + 3] = mix(0, 0xff, shape / SAMPLES);
        }
    }
    return pixels;
}

constexpr std::array<std::uint8_t, PIXEL_COUNT * 4> ICON_PIXELS = draw_icon();

} // namespace

IconImage default_window_icon()
{
    return { .rgba = ICON_PIXELS, .width = WINDOW_ICON_SIZE, .height = WINDOW_ICON_SIZE };
}

} // namespace app_context
