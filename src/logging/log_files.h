// Names and order of the runtime log files in the log folder. New files are named
// "UTC+hhmm_YYYY-MM-DD-HH-MMZ.log" (the local offset, then the UTC minute), with "-N" before ".log" for further files
// in the same minute; older files named by the UTC minute alone are still recognised.
// Pure apart from listing folders and reading the clock; any thread.
#pragma once

#include "logging/log_time.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

inline constexpr std::size_t TIME_KEY_LENGTH = 16; // 2025-03-04-05-06
inline constexpr std::size_t FILE_KEY_LENGTH = 26; // UTC+0800_2025-03-04-05-06Z

struct ParsedLogFile {
    std::filesystem::path path = {};
    std::string key = {};
    std::uint64_t index = 0;
};

struct ParsedLogName {
    std::string key = {};
    std::uint64_t index = 0;
};

// Digits at 0-3, 5-6, 8-9, 11-12 and 14-15, "-" at 4, 7, 10 and 13; ranges are not checked.
bool is_valid_time_key(std::string_view text);
// The key and index of a runtime log file name, or nothing for any other name.
std::optional<ParsedLogName> parse_runtime_log_name(std::string_view file_name);

// Log file order: names by the UTC minute alone come first; then by the UTC minute, the index and last the offset
// text. The UTC minute leads so that a change of the local offset (daylight saving, travel) cannot make an older
// file sort after a newer one. The last file in this order is the current file.
bool log_file_before(ParsedLogName const& a, ParsedLogName const& b);
void sort_log_files(std::vector<ParsedLogFile>& files);

// The regular files of the folder with runtime log names (valid UTF-8, no links or folders), in log file order.
// A missing folder gives an empty list; any other listing error its text.
[[nodiscard]] std::expected<std::vector<ParsedLogFile>, std::string>
collect_parsed_log_files(std::filesystem::path const& folder);
// The same for a folder held open (named by `folder`), each entry looked at relative to it without following a
// link, so a folder swapped for a link after it was opened never lists another place.
[[nodiscard]] std::expected<std::vector<ParsedLogFile>, std::string>
collect_parsed_log_files_at(int folder_fd, std::filesystem::path const& folder);

// "UTC" + offset sign and hhmm + "_" + UTC time key + "Z", for now.
std::string current_log_file_key();
std::string log_file_key(LogInstant instant, UtcOffset offset);

// The name of a new file for `key` among `files`: key.log, or key-N.log with N one more than the largest index of the
// files of the same UTC minute when there is any, so the new file always sorts last.
std::string next_log_file_name(std::vector<ParsedLogFile> const& files, std::string_view key);

} // namespace logging
