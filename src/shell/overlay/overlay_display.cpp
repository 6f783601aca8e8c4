/*
 * Turns an optional display id into one monitor from the host's list. The list is fetched first,
 * and a failed or empty list ends the search even if a primary monitor could be named. A given id
 * is compared as text, then by distance once it parses into four numbers; without a match the
 * choice passes to the primary monitor, then to the monitor holding the point 0,0, then to the
 * first in the list.
 */
#include "shell/overlay/overlay_display.h"

#include "logging/stderr_line.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

namespace cua_overlay {

namespace {

enum class Sign { Allowed, Forbidden };

// A decimal integer of the type, with an optional leading "+" (and "-" when allowed), nothing else.
template <class Integer>
std::optional<Integer> parse_integer(std::string_view text, Sign minus)
{
    // The sign is taken off by hand because from_chars accepts none for an unsigned type. The
    // magnitude is read in 64 bits, wide enough to compare with the limits of a 32-bit Integer.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (text.front() == '-' && minus == Sign::Allowed))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A digit must follow the sign, so "+" alone and "+-5" are refused.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Digits too many for 64 bits give an error, and trailing text such as "12px" leaves end short
    // of the text's end; both refuse the number.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    std::int64_t const lowest = std::numeric_limits<Integer>::min();
    std::uint64_t const highest = std::numeric_limits<Integer>::max();
    if (!negative)
        return magnitude <= highest ? std::optional<Integer>(static_cast<Integer>(magnitude)) : std::nullopt;
    // The negative side reaches one further: for a 32-bit signed type "-2147483648" passes, while
    // "2147483648" fails the test above.
    if (magnitude > static_cast<std::uint64_t>(-lowest))
        return std::nullopt;
    return static_cast<Integer>(-static_cast<std::int64_t>(magnitude));
}

// Keeps empty parts, so "1,,2" gives three and a trailing comma adds one; the count of four in
// parse_display_id relies on this. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split_commas(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto const comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// The sum of the four differences, taken in 64 bits so that unsigned sizes cannot wrap. Between
// 0,0,2560,1440 and 0,0,1920,1080 it is 640 + 360 = 1000.
std::int64_t distance(MonitorInfo const& monitor, DisplayIdParts const& wanted)
{
    return std::llabs(std::int64_t{monitor.x} - wanted.x) + std::llabs(std::int64_t{monitor.y} - wanted.y)
        + std::llabs(std::int64_t{monitor.width} - wanted.width)
        + std::llabs(std::int64_t{monitor.height} - wanted.height);
}

// Right and bottom edges are exclusive: a monitor at x -1920 and 1920 wide ends at 0 and does not
// hold the origin, which belongs to its right-hand neighbour.
bool contains_origin(MonitorInfo const& monitor)
{
    std::int64_t const x = monitor.x;
    std::int64_t const y = monitor.y;
    return x <= 0 && 0 < x + monitor.width && y <= 0 && 0 < y + monitor.height;
}

// The list must not be empty, since the nearest search starts from its front.
std::optional<MonitorInfo> match_display_id(std::vector<MonitorInfo> const& monitors, std::string_view id)
{
    for (auto const& monitor : monitors) {
        if (monitor_id(monitor) == id)
            return monitor;
    }
    // Also reached by an id with inner spaces, such as "0, 0,2560,1440", which fails the text
    // comparison but then matches at distance 0.
    auto const wanted = parse_display_id(id);
    if (!wanted)
        return std::nullopt;
    MonitorInfo const* nearest = &monitors.front();
    for (auto const& monitor : monitors) {
        // Strictly less, so the earlier monitor wins a tie. There is no upper limit: a well-formed
        // id gets a monitor however far off it is.
        if (distance(monitor, *wanted) < distance(*nearest, *wanted))
            nearest = &monitor;
    }
    logging::write_stderr_line(str_cat("[CUA-overlay] fuzzy matched display_id=", id, " -> ", monitor_id(*nearest)));
    return *nearest;
}

} // namespace

std::string monitor_id(MonitorInfo const& monitor)
{
    return str_cat(monitor.x, ",", monitor.y, ",", monitor.width, ",", monitor.height);
}

std::optional<DisplayIdParts> parse_display_id(std::string_view id)
{
    auto const parts = split_commas(id);
    if (parts.size() != 4)
        return std::nullopt;
    auto const x = parse_integer<std::int32_t>(string_utils::trim_white_space(parts[0]), Sign::Allowed);
    auto const y = parse_integer<std::int32_t>(string_utils::trim_white_space(parts[1]), Sign::Allowed);
    auto const width = parse_integer<std::uint32_t>(string_utils::trim_white_space(parts[2]), Sign::Forbidden);
    auto const height = parse_integer<std::uint32_t>(string_utils::trim_white_space(parts[3]), Sign::Forbidden);
    if (!x || !y || !width || !height || *width == 0 || *height == 0)
        return std::nullopt;
    return DisplayIdParts{.x = *x, .y = *y, .width = *width, .height = *height};
}

std::expected<MonitorInfo, std::string> resolve_overlay_display(TakeoverOverlayHost& host,
                                                                std::optional<std::string> const& display_id)
{
    auto monitors = host.list_monitors();
    if (!monitors)
        return std::unexpected(str_cat("list monitors failed: ", monitors.error()));
    if (monitors->empty())
        return std::unexpected(std::string("no monitor detected"));
    if (display_id) {
        auto const trimmed = string_utils::trim_white_space(*display_id);
        // A blank id counts as none given.
        if (!trimmed.empty()) {
            if (auto const matched = match_display_id(*monitors, trimmed))
                return *matched;
        }
    }
    auto const primary = host.primary_monitor();
    // A failed query ends the call, whereas an empty answer only moves on to the monitor at the
    // origin.
    if (!primary)
        return std::unexpected(str_cat("query primary monitor failed: ", primary.error()));
    if (*primary)
        return **primary;
    for (auto const& monitor : *monitors) {
        if (contains_origin(monitor))
            return monitor;
    }
    return monitors->front();
}

} // namespace cua_overlay
