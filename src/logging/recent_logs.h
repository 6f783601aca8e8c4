// Finding, reading and packing the newest runtime log files for the interface. Only reads: no log write lock is
// taken, so a file being appended to may show a partly written last batch, and a file deleted by retention meanwhile
// is skipped. Blocking file work; any thread.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace logging {

inline constexpr std::uint64_t DEFAULT_RECENT_LOG_LIMIT = 10;
inline constexpr std::uint64_t MAX_RECENT_LOG_LIMIT = 200;

struct LogPaths {
    std::string app_home = {};
    std::string log_dir = {};
    std::string app_log_path = {}; // the current log file, or where the next one would be started
};
OrderedJson to_ordered_json(LogPaths const& paths);

// Nothing when there is no home folder. A log folder that is missing or cannot be listed is not an error: the
// current path is then the folder joined with the current file key and ".log".
std::optional<LogPaths> get_log_paths();

struct RecentRuntimeLogFile {
    std::string file_name = {};
    std::vector<std::uint8_t> bytes = {};
    std::uint64_t line_count = 0;
};
OrderedJson to_ordered_json(RecentRuntimeLogFile const& file);

struct RecentLogsZipBundle {
    std::string file_name = {};
    std::string mime_type = "application/zip";
    std::vector<std::uint8_t> bytes = {};
    std::uint64_t line_count = 0;
};
OrderedJson to_ordered_json(RecentLogsZipBundle const& bundle);

// 0 counts as 1, anything above 200 as 200.
std::uint64_t effective_recent_limit(std::uint64_t limit);
// Pieces between line feeds that hold a byte other than space, tab, line feed, form feed or carriage return.
std::uint64_t count_log_lines(std::span<std::uint8_t const> bytes);

// The last `limit` files in log file order (the current file last), read whole; unreadable files are left out.
[[nodiscard]] std::expected<std::vector<RecentRuntimeLogFile>, std::string> get_recent_runtime_logs(std::uint64_t limit);
using ReadLogFile = std::function<std::optional<std::vector<std::uint8_t>>(std::filesystem::path const&)>;
std::optional<std::vector<std::uint8_t>> read_log_file(std::filesystem::path const& path);
[[nodiscard]] std::expected<std::vector<RecentRuntimeLogFile>, std::string>
recent_runtime_logs_in(std::filesystem::path const& folder, std::uint64_t limit, ReadLogFile const& read = read_log_file);

// The recent files packed into one ZIP archive named "recent-logs-" + the file key of the moment of export + ".zip".
// Errors: "failed to resolve log directory", "no recent runtime logs available", listing and ZIP errors.
[[nodiscard]] std::expected<RecentLogsZipBundle, std::string> create_recent_logs_zip(std::uint64_t limit);
// The archive alone (no file name yet): entries named by the files, in order, deflated, dated 1980-01-01 00:00 with
// mode 0644; the line counts summed (saturating).
[[nodiscard]] std::expected<RecentLogsZipBundle, std::string>
pack_recent_logs(std::vector<RecentRuntimeLogFile> const& files);

} // namespace logging
