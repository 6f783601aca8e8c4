/*
 * Maps free-form level text onto the names in LEVEL_NAMES. An unknown single level becomes "info",
 * while a list drops unknown entries and yields the defaults only when none is left.
 * Comma-separated text is split, then handled as a list.
 */
#include "logging/log_levels.h"


#include "support/ascii.h"
#include "support/unicode_trim.h"

#include <algorithm>

namespace logging {

std::vector<std::string> default_log_levels() { return {"audit", "error", "warn", "info"}; }

// The result views a constant, never the argument, so it outlives the caller's text.
std::string_view normalize_level(std::string_view level)
{
    // Records mostly carry an exact lower-case name; that path neither decodes nor allocates.
    for (auto name : LEVEL_NAMES) {
        if (level == name)
            return name;
    }
    auto trimmed = string_utils::trim_white_space(level);
    for (auto name : LEVEL_NAMES) {
        if (trimmed == name)
            return name;
    }
    auto lowered = ascii::to_lower(trimmed);
    if (lowered == "warning")
        return "warn";
    for (auto name : LEVEL_NAMES) {
        if (lowered == name)
            return name;
    }
    return "info";
}

std::vector<std::string> normalize_log_levels(std::vector<std::string> const& candidates)
{
    std::array<bool, LEVEL_NAMES.size()> kept{};
    bool any = false;
    for (auto const& candidate : candidates) {
        // "warning" is no alias here: a list holding only that yields the defaults.
        auto lowered = ascii::to_lower(string_utils::trim_white_space(candidate));
        auto found = std::find(LEVEL_NAMES.begin(), LEVEL_NAMES.end(), lowered);
        if (found == LEVEL_NAMES.end())
            continue;
        // A flag per name drops duplicates and restores canonical order: info, ERROR, info sets
        // flags 3 and 1, read back as error, info.
        kept[static_cast<std::size_t>(found - LEVEL_NAMES.begin())] = true;
        any = true;
    }
    if (!any)
        return default_log_levels();
    std::vector<std::string> levels;
    for (std::size_t i = 0; i < LEVEL_NAMES.size(); ++i) {
        if (kept[i])
            levels.emplace_back(LEVEL_NAMES[i]);
    }
    return levels;
}

std::vector<std::string> parse_log_levels_csv(std::string_view text)
{
    std::vector<std::string> pieces;
    for (;;) {
        auto comma = text.find(',');
        // Without a comma this takes the whole rest, so empty text gives one empty piece and thus
        // the defaults.
        pieces.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return normalize_log_levels(pieces);
}

} // namespace logging
