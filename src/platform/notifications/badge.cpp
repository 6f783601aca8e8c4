#include "platform/notifications/badge.h"

#include "shell/tray/status_notifier_item.h"
#include "support/poisonable_mutex.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace notifications {

using windows_tray::TrayImage;

static PoisonableMutex<windows_tray::StatusNotifierItem*>& badge_tray_slot()
{
    static PoisonableMutex<windows_tray::StatusNotifierItem*> s_tray(nullptr);
    return s_tray;
}

void lend_task_badge_tray(windows_tray::StatusNotifierItem* tray)
{
    (void)badge_tray_slot().with_locked([tray](auto& slot) { slot = tray; }); // a poisoned slot keeps no tray
}

windows_tray::StatusNotifierItem* lent_task_badge_tray()
{
    auto tray = badge_tray_slot().with_locked([](auto& slot) { return slot; });
    return tray ? *tray : nullptr;
}

// The badge's own font: 3 x 5 glyphs, one row per number, 4 the left column, 2 the middle, 1 the right.
using Glyph = std::array<std::uint8_t, 5>;
static constexpr std::array<Glyph, 9> BADGE_DIGITS = { {
    { 2, 6, 2, 2, 7 }, // 1
    { 7, 1, 7, 4, 7 }, // 2
    { 7, 1, 7, 1, 7 }, // 3
    { 5, 5, 7, 1, 1 }, // 4
    { 7, 4, 7, 1, 7 }, // 5
    { 7, 4, 7, 5, 7 }, // 6
    { 7, 1, 1, 1, 1 }, // 7
    { 7, 5, 7, 5, 7 }, // 8
    { 7, 5, 7, 1, 7 }, // 9
} };
static constexpr Glyph BADGE_PLUS = { 0, 2, 7, 2, 0 };

static constexpr std::array<std::uint8_t, 4> DISC_RED = { 218, 40, 55, 255 };
static constexpr std::array<std::uint8_t, 4> DIGIT_WHITE = { 255, 255, 255, 255 };

static double lanczos3(double x)
{
    constexpr double RADIUS = 3.0;
    auto const sinc = [](double t) {
        if (t == 0.0)
            return 1.0;
        double const a = std::numbers::pi * t;
        return std::sin(a) / a;
    };
    if (std::abs(x) >= RADIUS)
        return 0.0;
    return sinc(x) * sinc(x / RADIUS);
}

namespace {

// The source taps of one output sample: the first source index and the normalised weights from there on.
struct SampleTaps {
    std::uint32_t first = 0;
    std::vector<double> weights;
};

} // namespace

// The taps of every output sample along one axis; the kernel widens by the scale factor when shrinking.
static std::vector<SampleTaps> lanczos_taps(std::uint32_t source_size, std::uint32_t target_size)
{
    double const ratio = static_cast<double>(source_size) / static_cast<double>(target_size);
    double const scale = std::max(ratio, 1.0);
    double const support = 3.0 * scale;
    std::vector<SampleTaps> taps(target_size);
    for (std::uint32_t out = 0; out < target_size; ++out) {
        double const centre = (static_cast<double>(out) + 0.5) * ratio;
        auto const left = static_cast<std::int64_t>(std::floor(centre - support));
        auto const right = static_cast<std::int64_t>(std::ceil(centre + support));
        auto const first = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(source_size) - 1);
        auto const end = std::clamp<std::int64_t>(right, first + 1, static_cast<std::int64_t>(source_size));
        SampleTaps& sample = taps[out];
        sample.first = static_cast<std::uint32_t>(first);
        double sum = 0.0;
        for (std::int64_t i = first; i < end; ++i) {
            double const weight = lanczos3((static_cast<double>(i) - (centre - 0.5)) / scale);
            sample.weights.push_back(weight);
            sum += weight;
        }
        if (sum != 0.0)
            for (double& weight : sample.weights)
                weight /= sum;
    }
    return taps;
}

TrayImage resize_lanczos3(TrayImage const& source, std::uint32_t width, std::uint32_t height)
{
    assert(source.width > 0 && source.height > 0 && width > 0 && height > 0 && "a resize needs pixels on both sides");
    assert(source.rgba.size() >= std::size_t(source.width) * source.height * 4 && "the icon was checked");

    // Vertical pass into unrounded samples, so rounding happens once, after the horizontal pass.
    auto const rows = lanczos_taps(source.height, height);
    std::vector<double> columns(std::size_t(source.width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < source.width; ++x)
            for (std::size_t tap = 0; tap < rows[y].weights.size(); ++tap) {
                std::size_t const from = (std::size_t(rows[y].first + tap) * source.width + x) * 4;
                std::size_t const to = (std::size_t(y) * source.width + x) * 4;
                for (std::size_t channel = 0; channel < 4; ++channel)
                    columns[to + channel] += rows[y].weights[tap] * source.rgba[from + channel];
            }

    auto const cols = lanczos_taps(source.width, width);
    TrayImage result {
        .rgba = std::vector<std::uint8_t>(std::size_t(width) * height * 4), .width = width, .height = height
    };
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::array<double, 4> sum {};
            for (std::size_t tap = 0; tap < cols[x].weights.size(); ++tap) {
                std::size_t const from = (std::size_t(y) * source.width + cols[x].first + tap) * 4;
                for (std::size_t channel = 0; channel < 4; ++channel)
                    sum[channel] += cols[x].weights[tap] * columns[from + channel];
            }
            std::size_t const to = (std::size_t(y) * width + x) * 4;
            for (std::size_t channel = 0; channel < 4; ++channel)
                result.rgba[to + channel] = static_cast<std::uint8_t>(std::clamp(std::round(sum[channel]), 0.0, 255.0));
        }
    return result;
}

static void put_pixel(TrayImage& image, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> const& colour)
{
    std::copy(colour.begin(), colour.end(), image.rgba.begin() + (std::ptrdiff_t(y) * image.width + x) * 4);
}

static void draw_glyph(TrayImage& image, Glyph const& glyph, std::uint32_t first_column)
{
    for (std::uint32_t row = 0; row < glyph.size(); ++row)
        for (std::uint32_t column = 0; column < 3; ++column) {
            if ((glyph[row] & (4u >> column)) == 0)
                continue;
            for (std::uint32_t dy = 0; dy < 2; ++dy)
                for (std::uint32_t dx = 0; dx < 2; ++dx)
                    put_pixel(image, first_column + 2 * column + dx, 5 + 2 * row + dy, DIGIT_WHITE);
        }
}

TrayImage draw_task_badge(TrayImage const& icon, std::uint32_t count)
{
    assert(count > 0 && "a count of 0 shows the plain icon");
    TrayImage badge;
    if (icon.width == BADGE_SIZE && icon.height == BADGE_SIZE)
        badge = icon;
    else if (icon.width == 0 || icon.height == 0)
        badge = TrayImage {
            .rgba = std::vector<std::uint8_t>(BADGE_SIZE * BADGE_SIZE * 4, 0), .width = BADGE_SIZE, .height = BADGE_SIZE
        };
    else
        badge = resize_lanczos3(icon, BADGE_SIZE, BADGE_SIZE);
    badge.rgba.resize(std::size_t(BADGE_SIZE) * BADGE_SIZE * 4);

    for (std::uint32_t y = 0; y <= 19; ++y)
        for (std::uint32_t x = 12; x <= 31; ++x) {
            int const dx = int(x) - 22;
            int const dy = int(y) - 10;
            if (dx * dx + dy * dy <= 100)
                put_pixel(badge, x, y, DISC_RED);
        }
    if (count <= 9) {
        draw_glyph(badge, BADGE_DIGITS[count - 1], 19);
        return badge;
    }
    draw_glyph(badge, BADGE_DIGITS[8], 15);
    draw_glyph(badge, BADGE_PLUS, 23);
    return badge;
}

// The icon's pixels, when it holds as many bytes as its size says.
static std::optional<TrayImage> checked_icon(app_context::IconImage const& icon)
{
    std::size_t pixels = 0;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(std::size_t(icon.width), std::size_t(icon.height), &pixels)
        || __builtin_mul_overflow(pixels, std::size_t(4), &bytes) || bytes > icon.rgba.size())
        return std::nullopt;
    return windows_tray::copy_tray_image(icon.rgba.first(bytes), icon.width, icon.height);
}

std::expected<void, std::string> set_task_notification_badge(windows_tray::StatusNotifierItem* tray,
                                                             std::uint32_t count, std::string const& tooltip,
                                                             std::optional<app_context::IconImage> const& icon)
{
    if (!tray)
        return {};
    tray->set_tooltip(count == 0 ? std::string(PLAIN_TRAY_TOOLTIP) : tooltip);
    if (!icon)
        return {};
    auto pixels = checked_icon(*icon);
    if (!pixels)
        return std::unexpected(std::string("invalid tray icon"));
    if (count == 0) {
        tray->set_image(std::move(*pixels));
        return {};
    }
    tray->set_image(draw_task_badge(*pixels, count));
    return {};
}

} // namespace notifications
