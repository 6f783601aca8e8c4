#include "shell/window_place.h"

#include "support/json.h"
#include "support/strict_json.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace shell {

static constexpr std::int64_t PLACE_LIMIT = 1'000'000;

static std::optional<int> whole_number(Json const& record, char const* key, std::int64_t low)
{
    auto found = record.find(key);
    if (found == record.end() || !found->is_number_integer())
        return std::nullopt;
    auto const value = found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(PLACE_LIMIT)
        ? PLACE_LIMIT + 1
        : found->get<std::int64_t>();
    if (value < low || value > PLACE_LIMIT)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<WindowPlace> read_window_place(std::string_view text)
{
    auto const parsed = strict_json::parse_outside(text);
    if (!parsed || !parsed->is_object() || parsed->size() != 5)
        return std::nullopt;
    Json const& record = *parsed;
    auto const x = whole_number(record, "x", -PLACE_LIMIT);
    auto const y = whole_number(record, "y", -PLACE_LIMIT);
    auto const width = whole_number(record, "width", 1);
    auto const height = whole_number(record, "height", 1);
    auto const maximized = record.find("maximized");
    if (!x || !y || !width || !height || maximized == record.end() || !maximized->is_boolean())
        return std::nullopt;
    return WindowPlace{.normal = {*x, *y, *width, *height}, .maximized = maximized->get<bool>()};
}

std::string window_place_json(WindowPlace const& place)
{
    OrderedJson record = OrderedJson::object();
    record["x"] = place.normal.x;
    record["y"] = place.normal.y;
    record["width"] = place.normal.width;
    record["height"] = place.normal.height;
    record["maximized"] = place.maximized;
    return record.dump() + "\n";
}

static std::int64_t overlap(Rect const& a, Rect const& b)
{
    std::int64_t const width = std::int64_t(std::min(a.x + a.width, b.x + b.width)) - std::max(a.x, b.x);
    std::int64_t const height = std::int64_t(std::min(a.y + a.height, b.y + b.height)) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

WindowPlace clamp_window_place(WindowPlace place, std::span<Rect const> work_areas)
{
    if (work_areas.empty())
        return place;
    Rect const* best = &work_areas.front();
    std::int64_t best_overlap = 0;
    for (auto const& area : work_areas) {
        if (auto const shared = overlap(place.normal, area); shared > best_overlap) {
            best = &area;
            best_overlap = shared;
        }
    }
    Rect& rect = place.normal;
    rect.width = std::clamp(rect.width, 1, std::max(best->width, 1));
    rect.height = std::clamp(rect.height, 1, std::max(best->height, 1));
    rect.x = std::clamp(rect.x, best->x, best->x + best->width - rect.width);
    rect.y = std::clamp(rect.y, best->y, best->y + best->height - rect.height);
    return place;
}

Rect default_window_rect(int width, int height, Rect const& work_area)
{
    int const w = std::clamp(width, 1, std::max(work_area.width, 1));
    int const h = std::clamp(height, 1, std::max(work_area.height, 1));
    return {work_area.x + (work_area.width - w) / 2, work_area.y + (work_area.height - h) / 2, w, h};
}

} // namespace shell
