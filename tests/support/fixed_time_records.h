// The record lines a batch's entries make at one fixed moment, so two readings of the same batch (the streamed
// one and the full one) can be compared byte for byte. An entry the writer refuses leaves "(refused)" instead.
#pragma once

#include "logging/log_input.h"
#include "logging/log_levels.h"
#include "logging/log_serializer.h"

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace test_support {

inline constexpr std::string_view REFUSED_RECORD = "(refused)\n";

inline std::string fixed_time_records(std::span<logging::LogInputView const> entries)
{
    std::string out;
    for (auto const& entry : entries) {
        auto const level = logging::normalize_level(entry.level.value_or("info"));
        auto const instant = logging::LogInstant(std::chrono::seconds(1'700'000'000));
        if (!logging::append_log_line(out, entry, level, instant, {}))
            out += REFUSED_RECORD;
    }
    return out;
}

inline std::string fixed_time_records(std::vector<logging::LogInput> const& entries)
{
    return fixed_time_records(logging::views_of(entries));
}

} // namespace test_support
