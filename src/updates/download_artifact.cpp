/*
 * Turns the artifact location found in update metadata into the path of a local installer,
 * downloading it into a private cache folder when the location is a URL. Calls of
 * download_artifact_to_temp run one at a time under a process-wide guard; the holder tries the
 * cached file first and then makes up to DOWNLOAD_ATTEMPTS attempts. An attempt writes to a
 * ".part" file, which takes the final name only once it is complete, and a later attempt resumes
 * from whatever length that file has. The expected MD5, or else the size, is compared after the
 * rename, and a mismatch removes the final file.
 */
#include "updates/download_artifact.h"

#include "logging/log_writer.h"
#include "platform/private_temp.h"
#include "support/ascii.h"
#include "support/hex.h"
#include "support/process_threads.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "updates/download_progress.h"
#include "updates/fetch_remote_text.h"
#include "updates/file_digest_follower.h"
#include "updates/installer_file.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace updates {

constexpr std::size_t INSTALLER_ERROR_EXCERPT_CHARS = 300;
// The least a transfer must gain within one stall window, 256 KiB. Less than that ends the
// attempt, even when some bytes are still arriving.
constexpr std::uint64_t STALL_MIN_GAIN_BYTES = 262'144;
// A timed report needs both this gain (12 MiB) and the period below since the last report, so a
// fast transfer does not flood the log and a slow one is reported by gain rather than by time
// alone.
constexpr std::uint64_t TIMED_REPORT_BYTES = 12'582'912;
constexpr std::chrono::seconds TIMED_REPORT_PERIOD{3};
constexpr double STREAM_BYTES_PER_MB = 1'048'576.0;

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together. It holds the mutex that serialises downloads and the flag that an
// exception sets.
UpdateDownloadGuard& UPDATE_DOWNLOAD_GUARD()
{
    static UpdateDownloadGuard guard;
    return guard;
}

// Gives a key only for exactly 32 hexadecimal digits after trimming. The result becomes part of a
// file name, so this check also keeps separators and dots out of it. Lower case makes two
// spellings of one digest share a cache file; other input yields nullopt and the caller falls back
// to the URL.
static std::optional<std::string> artifact_md5_key(std::optional<std::string_view> expected_md5)
{
    if (!expected_md5)
        return std::nullopt;
    auto const trimmed = string_utils::trim_white_space(*expected_md5);
    if (trimmed.size() != 32 || !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return hex::digit_value(c) >= 0; }))
        return std::nullopt;
    return ascii::to_lower(trimmed);
}

ArtifactCachePaths artifact_cache_paths(std::filesystem::path const& folder, std::string_view url,
                                        std::optional<std::string_view> expected_md5)
{
    auto const md5 = artifact_md5_key(expected_md5);
    // With a usable MD5 the name depends on the content alone, so the same installer offered under
    // another URL finds the same cached or partial file. Without one, the name is derived from the
    // URL and a changed URL starts a new file.
    auto const key = md5 ? str_cat("md5-", *md5) : str_cat("url-", md5_hex(url));
    auto final_file = folder / str_cat(key, ".exe");
    auto part_file = final_file;
    // `+=` appends to the name without a separator, giving "<key>.exe.part" beside "<key>.exe".
    // Both lie in one folder, so promotion stays within it.
    part_file += ".part";
    return {std::move(final_file), std::move(part_file)};
}

std::expected<std::filesystem::path, std::string> update_cache_folder()
{
    auto base = private_temp::private_temp_folder();
    if (!base)
        return std::unexpected(std::move(base.error()));
    return private_temp::private_subfolder(*base, "kelvo-update-cache");
}

static std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hexadecimal, otherwise the "%" is kept literally: "%20"
        // becomes 2 * 16 + 0 = 32, a space, while "a%2" stays as it is because 1 + 2 is not below
        // its size of 3. Decoded output is not scanned again, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex::digit_value(text[i + 1]) >= 0 && hex::digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex::digit_value(text[i + 1]) * 16 + hex::digit_value(text[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    // NB: A Linux path is bytes; a decoded sequence that is not UTF-8 is kept as it is rather than altered.
    return out;
}

ArtifactLocation locate_artifact(std::string_view metadata_location, std::string_view artifact_path)
{
    using Kind = ArtifactLocation::Kind;
    if (artifact_path.starts_with("https://") || artifact_path.starts_with("http://"))
        return {Kind::Download, std::string(artifact_path)};
    if (artifact_path.starts_with("file://")) {
        auto rest = artifact_path;
        while (rest.starts_with("file://"))
            rest.remove_prefix(7);
        // NB: On Linux the "/" after "file://" starts the absolute path, so it stays ("file:///tmp/x" is /tmp/x).
        return {Kind::Local, percent_decode(rest)};
    }
    if (metadata_location.starts_with("http://") || metadata_location.starts_with("https://")) {
        auto const scheme_end = metadata_location.find("://");
        if (artifact_path.starts_with("/") && scheme_end != std::string_view::npos) {
            auto const host_start = scheme_end + 3;
            auto const host_end = std::min(metadata_location.find('/', host_start), metadata_location.size());
            return {Kind::Download, str_cat(metadata_location.substr(0, host_end), artifact_path)};
        }
        auto relative = artifact_path;
        while (relative.starts_with("./"))
            relative.remove_prefix(2);
        auto const slash = metadata_location.rfind('/');
        return {Kind::Download, str_cat(metadata_location.substr(0, slash), "/", relative)};
    }
    std::filesystem::path const path(artifact_path);
    if (path.is_absolute())
        return {Kind::Local, std::string(artifact_path)};
    // A bare file name such as "latest.json" has an empty parent, which is taken as the current
    // folder.
    auto folder = std::filesystem::path(metadata_location).parent_path();
    if (folder.empty())
        folder = ".";
    // Avoids doubling the folder when metadata inside a release folder names its artifact from one
    // level up: "/srv/release/latest.json" with "release/x.exe" gives "/srv/release/x.exe", not
    // "/srv/release/release/x.exe". The comparison with the parent excludes the root, whose parent
    // is itself.
    if (artifact_path.starts_with("release/") && folder.has_parent_path() && folder.parent_path() != folder)
        return {Kind::Local, (folder.parent_path() / path).string()};
    return {Kind::Local, (folder / path).string()};
}

std::expected<std::string, std::string> resolve_or_download_artifact(std::string_view metadata_location,
                                                                     std::string_view artifact_path,
                                                                     std::optional<std::string_view> expected_md5,
                                                                     std::optional<std::uint64_t> expected_size,
                                                                     bool allow_unverified_cache, DownloadTiming const& timing)
{
    auto location = locate_artifact(metadata_location, artifact_path);
    if (location.kind == ArtifactLocation::Kind::Local)
        return std::move(location.value);
    return download_artifact_to_temp(location.value, expected_md5, expected_size, allow_unverified_cache, timing);
}

// The first `count` characters (not bytes) of a UTF-8 text.
static std::string installer_first_characters(std::string_view text, std::size_t count)
{
    // `at` moves by whole UTF-8 sequences, so the cut never falls inside a character. The step of
    // at least one byte guarantees that the loop ends even when a sequence measures as zero, and
    // the final minimum covers a sequence that claims to run past the end.
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken)
        at += std::max<std::size_t>(1, utf8::measure_sequence(text, at).length);
    return std::string(text.substr(0, std::min(at, text.size())));
}

static std::string stream_mb(std::uint64_t bytes) { return fixed_decimals(static_cast<double>(bytes) / STREAM_BYTES_PER_MB, 2); }

// NB: A part file longer than the installer (an earlier, larger file under the same name, say) can never be
// resumed, so it is dropped and the whole file fetched once more; its error stays only when that fails too.
static std::expected<void, std::string> restart_longer_part(std::uint64_t existing, std::uint64_t total,
                                                            std::filesystem::path const& part,
                                                            std::move_only_function<std::expected<void, std::string>()> fetch_whole)
{
    auto const longer = str_cat("existing partial file larger than total bytes: existing=", existing, " total=", total);
    logging::log_update_error(str_cat("download_artifact_to_temp ", longer, "; the part file is dropped and downloaded again"));
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    // Both callers pass a fetch that starts with zero existing bytes. The conditions that lead
    // here need a non-empty part, so the nested fetch cannot return to this function and the
    // recursion stops after one level.
    auto fresh = fetch_whole();
    // A promotion failure goes back unwrapped, because the new bytes did arrive and its text must
    // remain recognisable to is_promotion_failure. Other failures carry the original length
    // mismatch in front.
    if (!fresh && !is_promotion_failure(fresh.error()))
        return std::unexpected(str_cat(longer, "; the fresh download failed: ", fresh.error()));
    return fresh;
}

namespace {

// The state of one single-stream transfer between the pieces its sink receives.
struct StreamProgress {
    using Clock = std::chrono::steady_clock;
    // Bytes kept from earlier attempts; `received` counts only this response. Their sum is the
    // position in the whole file, which is what `total`, the stall window and the reports are
    // measured against.
    std::uint64_t base = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    Clock::time_point window_start = Clock::now();
    std::uint64_t window_bytes = 0;
    Clock::time_point report_time = Clock::now();
    std::uint64_t report_bytes = 0;
    std::uint64_t last_tenth = 0;
    std::uint32_t attempt = 0;

    [[nodiscard]] std::uint64_t downloaded() const
    {
        // Saturates at the maximum instead of wrapping, since a wrapped sum would look like a
        // transfer that had lost nearly all its bytes.
        return base > UINT64_MAX - received ? UINT64_MAX : base + received;
    }

    // "download throughput too low: ..." when the window ran out with too little gained.
    [[nodiscard]] std::optional<std::string> stall_check(std::chrono::milliseconds window)
    {
        auto const now = Clock::now();
        auto const lasted = now - window_start;
        if (lasted < window)
            return std::nullopt;
        // The gain is judged over a whole window, not between pieces. After a full window, 200,000
        // new bytes are below 262,144 and count as a stall, while 300,000 start a new window from
        // the current time and position. The comparison before the subtraction keeps the unsigned
        // difference from wrapping.
        auto const gain = downloaded() > window_bytes ? downloaded() - window_bytes : 0;
        if (gain >= STALL_MIN_GAIN_BYTES) {
            window_start = now;
            window_bytes = downloaded();
            return std::nullopt;
        }
        return str_cat("download throughput too low: ", gain, " bytes in ",
                       std::chrono::duration_cast<std::chrono::seconds>(lasted).count(), "s");
    }

    // Reports when completed_tenths rises or when a timed report is due. If the total is unknown
    // or zero no share can be computed, so only the timed rule applies and progress is set without
    // a total.
    void report()
    {
        auto const now = Clock::now();
        auto const value = downloaded();
        bool const timed = now - report_time >= TIMED_REPORT_PERIOD && value - std::min(value, report_bytes) >= TIMED_REPORT_BYTES;
        if (total && *total != 0) {
            auto const tenths = completed_tenths(value, *total);
            if (tenths <= last_tenth && !timed)
                return;
            // The cap matters when a server sends more bytes than its declared length promised.
            auto const percent = std::min(100.0 * static_cast<double>(value) / static_cast<double>(*total), 100.0);
            logging::log_update_info(str_cat("download_artifact_to_temp progress: ", fixed_decimals(percent, 1), "% (",
                                             stream_mb(value), "MB/", stream_mb(*total), "MB)"));
            set_update_download_progress("downloading", value, total, attempt);
            last_tenth = tenths;
        } else {
            if (!timed)
                return;
            logging::log_update_info(str_cat("download_artifact_to_temp progress: ", stream_mb(value), "MB downloaded"));
            set_update_download_progress("downloading", value, std::nullopt, attempt);
        }
        // Either kind of report resets both values, so a report for a new tenth also postpones the
        // next timed one.
        report_time = now;
        report_bytes = value;
    }
};

} // namespace

// Fetches the file over one connection and promotes it. A non-zero `existing` asks for the
// remainder only; the answer decides whether the part is continued or rewritten. `md5` may be
// null, and is assigned only after a full transfer and promotion. Ordinary transfer failures leave
// the part on disk, so the next attempt can continue from it.
std::expected<void, std::string> download_artifact_stream_to_part(UpdateHttpClient const& client, std::string const& url,
                                                                  std::uint64_t existing, std::uint32_t attempt,
                                                                  std::filesystem::path const& part,
                                                                  std::filesystem::path const& final_path,
                                                                  DownloadTiming const& timing, std::optional<std::string>* md5)
{
    auto const shown = url_for_log(url);
    auto request = client.get(url);
    // Byte positions in a range count from zero, so with 1000 bytes present "bytes=1000-" asks for
    // the first missing one and everything after it.
    if (existing > 0)
        request.headers.emplace_back("Range", str_cat("bytes=", existing, "-"));
    auto response = client.client.send(std::move(request));
    if (!response)
        return std::unexpected(str_cat("download installer failed from ", shown, ": ", response.error().text()));
    auto const status = response->status();
    // NB: A part file that already holds the whole installer (the process died before its rename) is asked for
    // the bytes after its end, which the server cannot satisfy; it is promoted rather than failed four times.
    if (status == 416 && existing > 0) {
        auto const range = response->header("Content-Range");
        auto const total = range ? content_range_total(*range) : std::nullopt;
        if (total == existing) {
            logging::log_update_info(str_cat("download_artifact_to_temp part file already complete: ", existing, " bytes"));
            // `md5` is not assigned on this path, so download_artifact_guarded hashes the finished
            // file from disk instead.
            return promote_part_to_final(part, final_path);
        }
        if (total && *total < existing) {
            { auto const dropped = std::move(*response); } // its connection goes before the fresh request is sent
            return restart_longer_part(existing, *total, part, [&] {
                return download_artifact_stream_to_part(client, url, 0, attempt, part, final_path, timing, md5);
            });
        }
    }
    if (status < 200 || status > 299) {
        // Reading the error body is best effort: if it fails, the excerpt is empty and the message
        // carries the status alone.
        auto const body = response->read_body();
        auto const excerpt = installer_first_characters(string_utils::trim_white_space(body ? utf8::lossy(*body) : std::string()),
                                                        INSTALLER_ERROR_EXCERPT_CHARS);
        auto message = str_cat("download installer failed from ", shown, " (status: ", status_with_reason(status), ")");
        if (!excerpt.empty())
            message += ": " + excerpt;
        return std::unexpected(std::move(message));
    }
    bool resume = false;
    // Only 206 means that the server honoured the range. Another success status brings the file
    // from its first byte, so the part must then be truncated; appending would put a second copy
    // after the kept bytes.
    if (existing > 0 && status == 206) {
        resume = true;
    } else if (existing > 0) {
        logging::log_update_info(str_cat("download_artifact_to_temp resume not supported, restart full download: ", shown));
    }
    StreamProgress progress;
    progress.attempt = attempt;
    progress.base = resume ? existing : 0;
    if (auto const length = response->header("Content-Length")) {
        // Content-Length covers this response only, so the kept bytes are added: 1000 present and
        // 4000 announced give a total of 5000. A missing or unparsable length leaves the total
        // unknown.
        if (auto const parsed = parse_update_u64(*length))
            progress.total = progress.base > UINT64_MAX - *parsed ? UINT64_MAX : progress.base + *parsed;
    }
    // The reference points start at the kept bytes. Starting from zero, a large resumed part would
    // count as fresh gain, hiding a stall in the first window and triggering an early report.
    progress.window_bytes = progress.base;
    progress.report_bytes = progress.base;
    progress.last_tenth = progress.total && *progress.total != 0 ? completed_tenths(progress.base, *progress.total) : 0;
    logging::log_update_info(str_cat("download_artifact_to_temp transfer started: resume=", resume ? "true" : "false",
                                     " existingBytes=", progress.base,
                                     " totalBytes=", progress.total ? std::to_string(*progress.total) : std::string("unknown"),
                                     " attempt=", attempt, "/", DOWNLOAD_ATTEMPTS));
    set_update_download_progress("downloading", progress.base, progress.total, attempt);

    // The part is opened only after the status has been accepted, so an error response cannot
    // truncate bytes that a later attempt could still use.
    auto file = InstallerFile::open(part, resume ? InstallerFile::Mode::Append : InstallerFile::Mode::Truncate);
    if (!file)
        return std::unexpected(str_cat(resume ? "open temp installer part file failed: " : "create temp installer part file failed: ",
                                       file.error()));
    // NB: Hashed on a thread of its own from what the file holds, bytes kept from an earlier attempt included, so
    // the digest never holds up the receive and the write.
    std::optional<FileDigestFollower> digest;
    // The follower works on the open file and is declared after it, so an early return destroys
    // the follower before the file.
    if (md5)
        digest.emplace(*file, progress.base);
    // NB: The sink's own failures (a write, a stall) are answered as they are, not as read errors.
    std::optional<std::string> sink_failure;
    auto stalled = [&]() -> std::expected<void, std::string> {
        if (auto stall = progress.stall_check(timing.stall_window)) {
            sink_failure = std::move(*stall);
            return std::unexpected(*sink_failure);
        }
        return {};
    };
    auto read = response->read_body_to(
        [&](std::string_view piece) -> std::expected<void, std::string> {
            // The order of the steps matters: the piece must be in the file before it is counted,
            // and counted before the digest is told how far it may read. The stall check comes
            // before the report, so a transfer about to be given up does not announce progress
            // first.
            if (auto written = file->write_all(piece); !written) {
                sink_failure = str_cat("write temp installer file failed: ", written.error());
                return std::unexpected(*sink_failure);
            }
            progress.received += piece.size();
            if (digest)
                digest->written(progress.downloaded());
            if (auto checked = stalled(); !checked)
                return checked;
            progress.report();
            return {};
        },
        // NB: A peer that goes silent sends no piece at all, so the same rule also runs on a timer.
        net::BodyWatch{.period = stall_watch_period(timing.stall_window), .check = stalled});
    if (sink_failure)
        return std::unexpected(std::move(*sink_failure));
    if (!read)
        return std::unexpected(str_cat("read installer response body failed: ", read.error().text()));
    // NB: The digest may still be hashing the tail while the file is flushed; both end before the file closes,
    // and the flush before the rename.
    auto const flushed = file->flush_to_disk();
    std::optional<std::string> computed = digest ? digest->finish(true) : std::nullopt;
    file->close();
    // The flush result is examined only now, so the digest has ended and the file is closed on the
    // failing path too. An unflushed file is not promoted.
    if (!flushed)
        return std::unexpected(str_cat("write temp installer file failed: ", flushed.error()));
    if (auto promoted = promote_part_to_final(part, final_path); !promoted)
        return promoted;
    if (md5)
        *md5 = std::move(computed);
    return {};
}

// Picks the route from the probe and the part's length. Without a probed total it is a single
// stream. With a total of 1000, a part of 1200 is dropped and refetched, one of 400 is continued
// by ranges, and an empty or missing one is tried in parallel first.
std::expected<void, std::string> download_artifact_attempt(UpdateHttpClient const& client, std::string const& url,
                                                           std::uint64_t existing, std::uint32_t attempt,
                                                           std::filesystem::path const& part,
                                                           std::filesystem::path const& final_path, DownloadTiming const& timing,
                                                           std::optional<std::string>* md5)
{
    auto const total = probe_parallel_download(client, url);
    if (!total)
        return download_artifact_stream_to_part(client, url, existing, attempt, part, final_path, timing, md5);
    if (existing > *total) {
        return restart_longer_part(existing, *total, part, [&] {
            return download_artifact_attempt(client, url, 0, attempt, part, final_path, timing, md5);
        });
    }
    if (existing > 0)
        return download_artifact_ranged_to_part(client, url, existing, *total, attempt, part, final_path, timing, md5);
    auto parallel = download_artifact_parallel_to_part(client, url, *total, attempt, part, final_path, timing, md5);
    // A failed promotion is returned at once, since the transfer itself had finished and fetching
    // the same bytes again would not address it.
    if (parallel || is_promotion_failure(parallel.error()))
        return parallel;
    logging::log_update_error(str_cat("download_artifact_to_temp parallel download failed, fallback to single stream: ", parallel.error()));
    std::error_code ignored;
    // The fallback starts from byte zero, so whatever the parallel transfer left under this name
    // must go first.
    std::filesystem::remove(part, ignored);
    return download_artifact_ranged_to_part(client, url, 0, *total, attempt, part, final_path, timing, md5);
}

// For clean-up whose outcome must not replace the real result. A file that is already gone is not
// an error for std::filesystem::remove.
static void remove_quietly(std::filesystem::path const& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The cached final file when it passes the checks the metadata allows; otherwise it is removed.
static std::optional<std::string> cached_artifact(std::filesystem::path const& final_file, std::optional<std::string_view> md5,
                                                  std::optional<std::uint64_t> size, bool allow_unverified_cache)
{
    std::error_code error;
    if (!std::filesystem::exists(final_file, error))
        return std::nullopt;
    // The strongest available check decides alone: with an MD5 the size is not compared, and
    // `allow_unverified_cache` counts only when the metadata gave neither. A file that cannot be
    // read is treated like a mismatch.
    if (md5) {
        auto actual = file_md5_hex(final_file);
        if (!actual) {
            logging::log_update_error(str_cat("download_artifact_to_temp cache md5 read failed, redownload required: ", actual.error()));
        } else if (ascii::equals_ignoring_case(*actual, *md5)) {
            logging::log_update_info(str_cat("download_artifact_to_temp cache hit (md5 matched): ", final_file.string()));
            return final_file.string();
        } else {
            logging::log_update_error(str_cat("download_artifact_to_temp cache md5 mismatch, redownload required: expected=", *md5,
                                              " actual=", *actual));
        }
    } else if (size) {
        auto actual = file_size_bytes(final_file);
        if (!actual) {
            logging::log_update_error(str_cat("download_artifact_to_temp cache size read failed, redownload required: ", actual.error()));
        } else if (*actual == *size) {
            logging::log_update_info(str_cat("download_artifact_to_temp cache hit (size matched): ", *size, " bytes path=", final_file.string()));
            return final_file.string();
        } else {
            logging::log_update_error(str_cat("download_artifact_to_temp cache size mismatch, redownload required: expected=", *size,
                                              " actual=", *actual));
        }
    } else if (allow_unverified_cache) {
        logging::log_update_info(str_cat("download_artifact_to_temp cache hit (no md5/size in metadata, skip checksum): ", final_file.string()));
        return final_file.string();
    } else {
        logging::log_update_info("download_artifact_to_temp cache bypassed (no md5/size and unverified cache disabled)");
    }
    // Reached by each case that found a file but did not accept it, so the stale file is cleared
    // before a new one is promoted to the same name.
    remove_quietly(final_file);
    return std::nullopt;
}

// Segment files of this part file (".seg-N" of earlier versions, the ".segs" file segments are written into)
// left by a process that died during its segments. Downloads run one at a time under the guard, so no running
// transfer owns them; their bytes are fetched again.
static void remove_stale_segments(std::filesystem::path const& part)
{
    auto const prefix = str_cat(part.filename().string(), ".seg-");
    std::error_code error;
    std::filesystem::directory_iterator entries(part.parent_path(), error);
    if (error)
        return;
    for (auto const& entry : entries) {
        auto const name = entry.path().filename().string();
        if (name == str_cat(part.filename().string(), ".segs")) {
            remove_quietly(entry.path());
            continue;
        }
        // The suffix must be non-empty and all digits: "x.exe.part.seg-3" is removed, while
        // "x.exe.part.seg-" and "x.exe.part.seg-3a" stay.
        if (!name.starts_with(prefix) || name.size() == prefix.size())
            continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        remove_quietly(entry.path());
    }
}

// Ends a download in one step: logs the message, sets the progress record to "error" and returns
// the text to pass on. An attempt number of 0 means that the failure came before the first
// attempt.
static std::unexpected<std::string> download_failure(std::string message, std::uint32_t attempt)
{
    logging::log_update_error(message);
    set_update_download_progress("error", 0, std::nullopt, attempt);
    return std::unexpected(std::move(message));
}

// The download proper, with the guard held.
static std::expected<std::string, std::string> download_artifact_guarded(std::string const& url, std::optional<std::string_view> md5,
                                                                         std::optional<std::uint64_t> size,
                                                                         bool allow_unverified_cache, DownloadTiming const& timing)
{
    logging::log_update_info(str_cat("download_artifact_to_temp start: ", url_for_log(url)));
    // NB: Only https, or http to this machine, may deliver a program that is about to be run.
    if (!is_https_or_loopback_http(url))
        return download_failure(str_cat("download installer failed from ", url_for_log(url),
                                        ": installer URL must use HTTPS unless it is loopback HTTP"),
                                0);
    auto folder = update_cache_folder();
    if (!folder)
        return download_failure(str_cat("create update cache folder failed: ", folder.error()), 0);
    auto const paths = artifact_cache_paths(*folder, url, md5);
    remove_stale_segments(paths.part_file);
    // The destructor repeats the sweep on every way out, exceptions included. It runs before the
    // caller releases the guard, so no other download can be writing segments at that moment.
    struct SegmentSweep {
        std::filesystem::path part;
        ~SegmentSweep() { remove_stale_segments(part); }
    } const sweep{paths.part_file};
    if (auto hit = cached_artifact(paths.final_file, md5, size, allow_unverified_cache)) {
        set_update_download_progress("downloaded", 0, std::nullopt, 0);
        return std::move(*hit);
    }
    auto client = build_update_http_client(timing.client_timeout_seconds, false, timing.stall_window);
    if (!client)
        return download_failure(std::move(client.error()), 0);

    for (std::uint32_t attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; ++attempt) {
        // Measured anew for each attempt, because the one before may have added bytes or removed
        // the part. A missing or unreadable file counts as 0, which means a full download.
        auto const existing = file_size_bytes(paths.part_file).value_or(0);
        set_update_download_progress("downloading", existing, std::nullopt, attempt);
        // NB: The digest is made as the bytes come; the file is read again only when an attempt could not follow them.
        std::optional<std::string> computed_md5;
        auto done = download_artifact_attempt(*client, url, existing, attempt, paths.part_file, paths.final_file, timing,
                                              md5 ? &computed_md5 : nullptr);
        if (!done) {
            if (attempt == DOWNLOAD_ATTEMPTS)
                return download_failure(str_cat("download_artifact_to_temp failed after ", DOWNLOAD_ATTEMPTS, "/", DOWNLOAD_ATTEMPTS,
                                                " attempts: ", done.error()),
                                        attempt);
            // The pause grows linearly with the attempt: with a unit of 500 ms it would be 500 ms,
            // then 1000 ms, then 1500 ms. The last attempt returns above and does not wait.
            auto const wait = timing.attempt_unit * attempt;
            logging::log_update_error(str_cat("download_artifact_to_temp attempt ", attempt, "/", DOWNLOAD_ATTEMPTS, " failed: ",
                                              done.error(), "; retry in ", wait.count(), "ms"));
            (void)process_threads::wait_for_stop(wait); // the program's end cuts the pause short
            continue;
        }
        logging::log_update_info(str_cat("download_artifact_to_temp success: ", paths.final_file.string()));
        // The comparison comes after a successful transfer and is not retried: a mismatch removes
        // the file and ends the call. The removal matters because a file left under the final name
        // would be the next call's cache candidate.
        if (md5) {
            auto actual = computed_md5 ? std::expected<std::string, std::string>(*computed_md5) : file_md5_hex(paths.final_file);
            if (!actual)
                return download_failure(std::move(actual.error()), attempt);
            if (!ascii::equals_ignoring_case(*actual, *md5)) {
                remove_quietly(paths.final_file);
                return download_failure(str_cat("download_artifact_to_temp md5 mismatch: expected=", *md5, " actual=", *actual), attempt);
            }
        } else if (size) {
            auto actual = file_size_bytes(paths.final_file);
            if (!actual)
                return download_failure(std::move(actual.error()), attempt);
            if (*actual != *size) {
                remove_quietly(paths.final_file);
                return download_failure(str_cat("download_artifact_to_temp size mismatch: expected=", *size, " actual=", *actual), attempt);
            }
        }
        set_update_download_progress("downloaded", 0, std::nullopt, attempt);
        return paths.final_file.string();
    }
    // Each pass returns or continues, and the last one cannot continue because its failure
    // returns. This holds only while DOWNLOAD_ATTEMPTS is at least 1.
    std::unreachable();
}

std::expected<std::string, std::string> download_artifact_to_temp(std::string_view url, std::optional<std::string_view> expected_md5,
                                                                  std::optional<std::uint64_t> expected_size,
                                                                  bool allow_unverified_cache, DownloadTiming const& timing)
{
    // A blank MD5 and a size of 0 are treated as absent, so they select the unverified cache rule
    // instead of a comparison that could not match. `md5` is a view into the caller's text, which
    // must stay alive for the whole call.
    std::optional<std::string_view> md5;
    if (expected_md5 && !string_utils::trim_white_space(*expected_md5).empty())
        md5 = string_utils::trim_white_space(*expected_md5);
    std::optional<std::uint64_t> size;
    if (expected_size && *expected_size != 0)
        size = expected_size;

    auto& guard = UPDATE_DOWNLOAD_GUARD();
    // The first try does not block and serves only to log that another download is running; the
    // second call then waits. A waiting caller usually finds the finished file in the cache
    // afterwards if it asked for the same artifact.
    std::unique_lock lock(guard.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        logging::log_update_info("download_artifact_to_temp waiting for in-flight download task");
        lock.lock();
    }
    // Read only with the mutex held, so a waiter sees the flag that the previous holder set before
    // letting go.
    if (guard.poisoned.load())
        return std::unexpected(std::string("update download guard lock poisoned"));
    try {
        return download_artifact_guarded(std::string(url), md5, size, allow_unverified_cache, timing);
    } catch (...) {
        // Only an exception poisons the guard; ordinary failures come back as values and leave it
        // usable. The flag is stored before rethrowing, while `lock` is still held, so no waiter
        // can slip in between.
        guard.poisoned.store(true);
        throw;
    }
}

} // namespace updates
