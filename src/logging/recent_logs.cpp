/*
 * Locates the log files, reads the newest ones into memory with their line counts, and packs them
 * into a ZIP archive held in memory. An export runs as a chain: queued batches are waited for, the
 * folder is listed, the tail of the list is read, and the files read become archive entries in the
 * same order. Packing leaves the archive's name empty, and the export fills it in. The JSON
 * conversions give the results their outward field names.
 */
#include "logging/recent_logs.h"

#include "logging/app_home.h"
#include "logging/log_batch_writer.h"
#include "logging/log_files.h"
#include "logging/truncate.h"

#include "file_system/file_system_read.h"
#include "support/str_cat.h"

#include "zip/writer.h"

#include <limits>

namespace logging {

namespace fs = std::filesystem;

// Paths may hold bytes that are not UTF-8; they are replaced so that the text can be put into
// JSON.
static std::string path_text(fs::path const& path) { return replace_invalid_utf8(path.native()); }

OrderedJson to_ordered_json(LogPaths const& paths)
{
    OrderedJson json = OrderedJson::object();
    json["appHome"] = paths.app_home;
    json["logDir"] = paths.log_dir;
    json["appLogPath"] = paths.app_log_path;
    return json;
}

OrderedJson to_ordered_json(RecentRuntimeLogFile const& file)
{
    OrderedJson json = OrderedJson::object();
    json["fileName"] = file.file_name;
    json["bytes"] = file.bytes;
    json["lineCount"] = file.line_count;
    return json;
}

OrderedJson to_ordered_json(RecentLogsZipBundle const& bundle)
{
    OrderedJson json = OrderedJson::object();
    json["fileName"] = bundle.file_name;
    json["mimeType"] = bundle.mime_type;
    json["bytes"] = bundle.bytes;
    json["lineCount"] = bundle.line_count;
    return json;
}

std::optional<LogPaths> get_log_paths()
{
    auto home = app_home_dir();
    if (!home)
        return std::nullopt;
    auto folder = *home / "logs";
    fs::path current;
    // A failed listing and an empty one both take the else branch, which names a file that need
    // not exist yet.
    if (auto files = collect_parsed_log_files(folder); files && !files->empty())
        current = files->back().path;
    else
        current = folder / str_cat(current_log_file_key(), ".log");
    return LogPaths{.app_home = path_text(*home), .log_dir = path_text(folder), .app_log_path = path_text(current)};
}

std::uint64_t effective_recent_limit(std::uint64_t limit)
{
    if (limit == 0)
        return 1;
    return std::min(limit, MAX_RECENT_LOG_LIMIT);
}

static bool is_ascii_white_space(std::uint8_t byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

// Counts a piece at its first byte that is not white space, so blank lines add nothing and a last
// line without a line feed still counts: "a\n \n\nb" gives 2, one for "a" and one for "b".
std::uint64_t count_log_lines(std::span<std::uint8_t const> bytes)
{
    std::uint64_t lines = 0;
    bool counted = false; // the current piece already holds a byte that is not white space
    for (auto byte : bytes) {
        if (byte == '\n') {
            counted = false;
            continue;
        }
        if (!counted && !is_ascii_white_space(byte)) {
            counted = true;
            ++lines;
        }
    }
    return lines;
}

std::optional<std::vector<std::uint8_t>> read_log_file(fs::path const& path)
{
    // Files rotate at a few MiB; the bound only keeps a FIFO-fed or runaway file from filling memory.
    static constexpr std::uint64_t MAX_LOG_FILE_BYTES = 64 * 1024 * 1024;
    auto text = file_system::read_regular_file(path, MAX_LOG_FILE_BYTES);
    if (!text)
        return std::nullopt;
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::expected<std::vector<RecentRuntimeLogFile>, std::string>
recent_runtime_logs_in(fs::path const& folder, std::uint64_t limit, ReadLogFile const& read)
{
    auto files = collect_parsed_log_files(folder);
    if (!files)
        return std::unexpected(std::move(files.error()));
    // At most the number of files there are, so the subtraction below cannot wrap: with 12 files
    // and a limit of 10, indices 2 to 11 are read, in list order.
    auto take = std::min<std::uint64_t>(effective_recent_limit(limit), files->size());
    std::vector<RecentRuntimeLogFile> recent;
    for (auto at = files->size() - take; at < files->size(); ++at) {
        auto const& path = (*files)[at].path;
        auto bytes = read(path);
        // A skipped file is not made up for by an older one, so the result can be shorter than the
        // limit, or empty.
        if (!bytes)
            continue;
        // Counted before the bytes are moved into the entry, since afterwards the vector would be
        // empty.
        auto lines = count_log_lines(*bytes);
        recent.push_back(RecentRuntimeLogFile{path_text(path.filename()), std::move(*bytes), lines});
    }
    return recent;
}

std::expected<std::vector<RecentRuntimeLogFile>, std::string> get_recent_runtime_logs(std::uint64_t limit)
{
    // NB: The interface's batches are written on their own thread after append_logs answers; a read right after
    // must still find them.
    (void)wait_for_queued_log_batches();
    auto folder = logs_dir();
    if (!folder)
        return std::unexpected(std::string("failed to resolve log directory"));
    return recent_runtime_logs_in(*folder, limit);
}

static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Compares against the room left above `a`, because `a + b` itself would wrap round before it
    // could be tested.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::expected<RecentLogsZipBundle, std::string> pack_recent_logs(std::vector<RecentRuntimeLogFile> const& files)
{
    zip::MemorySink sink;
    zip::Writer writer(sink);
    std::uint64_t lines = 0;
    zip::EntryOptions const options{.method = zip::Method::Deflated, .unix_mode = zip::REGULAR_FILE_MODE};
    for (auto const& file : files) {
        auto added = writer.add_entry(file.file_name, file.bytes, options);
        if (!added)
            return std::unexpected(std::move(added.error().message));
        lines = saturating_add(lines, file.line_count);
    }
    // Finishing writes the archive's central directory, so the sink's bytes are taken only after
    // it has succeeded.
    auto finished = writer.finish();
    if (!finished)
        return std::unexpected(std::move(finished.error().message));
    return RecentLogsZipBundle{.bytes = sink.take(), .line_count = lines};
}

std::expected<RecentLogsZipBundle, std::string> create_recent_logs_zip(std::uint64_t limit)
{
    auto files = get_recent_runtime_logs(limit);
    if (!files)
        return std::unexpected(std::move(files.error()));
    // Also reached when files were listed but none of them could be read.
    if (files->empty())
        return std::unexpected(std::string("no recent runtime logs available"));
    auto packed = pack_recent_logs(*files);
    if (!packed)
        return packed;
    // The name carries the moment of export, taken once the archive is built.
    packed->file_name = str_cat("recent-logs-", current_log_file_key(), ".zip");
    return packed;
}

} // namespace logging
