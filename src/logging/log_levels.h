// The five log level names, their normalisation and the parsing of level lists from settings. Pure; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// In canonical order.
inline constexpr std::array<std::string_view, 5> LEVEL_NAMES = {"audit", "error", "warn", "info", "debug"};
// What is enabled when nothing (usable) is configured: every level but debug.
std::vector<std::string> default_log_levels();

// A record's level: trimmed and ASCII lower-cased; "warning" means "warn"; anything unknown, empty included,
// is "info".
std::string_view normalize_level(std::string_view level);

// Keeps the candidates that are exactly a level name once trimmed and ASCII lower-cased, without duplicates,
// in canonical order; the default list when none is kept.
std::vector<std::string> normalize_log_levels(std::vector<std::string> const& candidates);
// normalize_log_levels of the text split at every comma.
std::vector<std::string> parse_log_levels_csv(std::string_view text);

} // namespace logging
