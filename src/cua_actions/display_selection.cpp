#include "cua_actions/display_selection.h"

#include "cua_actions/displays.h"

#include "logging/stderr_line.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cua_actions {

namespace {

constexpr std::int64_t INT32_LOW = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t INT32_HIGH = std::numeric_limits<std::int32_t>::max();

// An optional sign and decimal digits only, within 32 bits.
std::optional<std::int32_t> parse_int32(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t magnitude = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > INT32_HIGH + 1)
            return std::nullopt;
    }
    std::int64_t const value = negative ? -magnitude : magnitude;
    if (value < INT32_LOW || value > INT32_HIGH)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

struct Rect {
    std::int64_t x, y, width, height;
};

std::optional<Rect> parse_rect(std::string_view text)
{
    std::int32_t fields[4] = {};
    for (int i = 0; i < 4; ++i) {
        auto const comma = text.find(',');
        if ((comma == std::string_view::npos) != (i == 3))
            return std::nullopt;
        auto const field = parse_int32(string_utils::trim_white_space(text.substr(0, comma)));
        if (!field)
            return std::nullopt;
        fields[i] = *field;
        if (comma != std::string_view::npos)
            text.remove_prefix(comma + 1);
    }
    return Rect{fields[0], fields[1], fields[2], fields[3]};
}

std::int64_t distance(Rect const& rect, WinDisplay const& display)
{
    auto gap = [](std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; };
    return gap(rect.x, display.x) + gap(rect.y, display.y) + gap(rect.width, display.width)
        + gap(rect.height, display.height);
}

bool holds_origin(WinDisplay const& display)
{
    return display.x <= 0 && 0 < std::int64_t{display.x} + display.width && display.y <= 0
        && 0 < std::int64_t{display.y} + display.height;
}

WinDisplay fallback_display(std::span<WinDisplay const> displays)
{
    if (auto found = std::ranges::find_if(displays, &WinDisplay::primary); found != displays.end())
        return *found;
    if (auto found = std::ranges::find_if(displays, holds_origin); found != displays.end())
        return *found;
    if (!displays.empty())
        return displays.front();
    return {0, 0, 1, 1, true};
}

// `_screen`'s size under the camelCase key, else the snake_case one; the key found first must hold a number.
std::optional<double> screen_size(Json const& params, char const* camel, char const* snake)
{
    if (!params.is_object())
        return std::nullopt;
    auto const screen = params.find("_screen");
    if (screen == params.end() || !screen->is_object())
        return std::nullopt;
    auto found = screen->find(camel);
    if (found == screen->end())
        found = screen->find(snake);
    if (found == screen->end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

double pixel_basis(std::optional<double> given, std::int32_t display_size)
{
    if (given && std::isfinite(*given) && *given > 0)
        return *given;
    return display_size;
}

double fraction_of(double coordinate)
{
    double const fraction = coordinate > 1 ? coordinate / 1000 : coordinate;
    return std::clamp(fraction, 0.0, 1.0);
}

std::int32_t saturate(double value)
{
    if (std::isnan(value))
        return 0;
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), double(INT32_LOW), double(INT32_HIGH)));
}

std::int32_t pixel_offset(double basis, double fraction)
{
    double const product = basis * fraction;
    if (!std::isfinite(product))
        return 0;
    double const upper = std::max(basis - 1, 0.0);
    return saturate(std::min(std::max(std::round(product), 0.0), upper));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(std::clamp(std::int64_t{a} + b, INT32_LOW, INT32_HIGH));
}

} // namespace

std::string display_id(WinDisplay const& display)
{
    return str_cat(display.x, ",", display.y, ",", display.width, ",", display.height);
}

std::vector<WinDisplay> sorted_displays(std::vector<WinDisplay> displays)
{
    std::ranges::stable_sort(displays, [](WinDisplay const& a, WinDisplay const& b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    return displays;
}

DisplayChoice choose_display(std::span<WinDisplay const> displays, Json const& params)
{
    std::string_view requested;
    if (params.is_object()) {
        if (auto const id = params.find("display_id"); id != params.end() && id->is_string())
            requested = string_utils::trim_white_space(id->get_ref<std::string const&>());
    }
    if (requested.empty())
        return {fallback_display(displays)};
    for (auto const& display : displays) {
        if (display_id(display) == requested)
            return {display};
    }
    auto const rect = parse_rect(requested);
    if (!rect || displays.empty())
        return {fallback_display(displays),
                str_cat("[CUA-display-win] display_id not found, fallback to primary display: ", requested)};
    auto const* best = &displays.front();
    for (auto const& display : displays) {
        if (distance(*rect, display) < distance(*rect, *best))
            best = &display;
    }
    auto const score = distance(*rect, *best);
    return {*best, str_cat("[CUA-display-win] fuzzy matched display_id=", requested, " -> ", best->x, ",", best->y,
                           ",", best->width, "x", best->height, " score=", score)};
}

WinDisplay selected_display(Json const& params) { return selected_display_of(enumerate_displays(), params); }

WinDisplay selected_display_of(std::vector<WinDisplay> const& displays, Json const& params)
{
    auto choice = choose_display(displays, params);
    if (choice.diagnostic)
        logging::write_stderr_line(*choice.diagnostic);
    return choice.display;
}

ClickPoint click_point_on(WinDisplay const& display, std::span<double const> point, Json const& params)
{
    double const basis_width = pixel_basis(screen_size(params, "sourceWidth", "source_width"), display.width);
    double const basis_height = pixel_basis(screen_size(params, "sourceHeight", "source_height"), display.height);
    double const fx = fraction_of(point[0]);
    double const fy = fraction_of(point[1]);
    std::int32_t const px = pixel_offset(basis_width, fx);
    std::int32_t const py = pixel_offset(basis_height, fy);
    ClickPoint click{saturating_add(display.x, px), saturating_add(display.y, py)};
    click.report = Json{
        {"normalized", {fx, fy}},
        {"display_relative", {px, py}},
        {"physical", {px, py}},
        {"global", {click.global_x, click.global_y}},
        {"screen", {display.width, display.height}},
        {"sourceScreen", {basis_width, basis_height}},
        {"origin", {display.x, display.y}},
    };
    return click;
}

ClickPoint to_physical_click_point(std::span<double const> point, Json const& params)
{
    return click_point_on(selected_display(params), point, params);
}

} // namespace cua_actions
