// The ranged side of an installer download: the probe that decides whether a server offers ranges for a large
// enough file, the parallel transfer (2 to 8 segment threads and a progress reporter, all joined before it
// answers), the sequential chunked transfer that resumes a part file, and the promotion of a finished part file.
// Blocking; they run on the download's thread under the download guard. Failures are texts for the attempt.
#pragma once

#include "updates/installer_file.h"
#include "updates/update_http.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

inline constexpr std::uint32_t DOWNLOAD_ATTEMPTS = 4;
inline constexpr std::uint64_t PARALLEL_MIN_TOTAL_BYTES = 16'777'216;

// The waits and limits of a download. The product's values are the defaults; tests shorten them.
struct DownloadTiming {
    // Attempt n failing waits n times this before the next one (KELVO_UPDATE_RETRY_UNIT_MS, for window tests).
    std::chrono::milliseconds attempt_unit = default_attempt_unit();
    // Segment and chunk try n failing waits n times these.
    std::chrono::milliseconds segment_unit{500};
    std::chrono::milliseconds chunk_unit{500};
    std::chrono::milliseconds reporter_period{2000};
    // A transfer (the single stream, a segment or a chunk try) fails when it gains less than 256 KiB in this
    // long (KELVO_UPDATE_STALL_WINDOW_MS); a peer silent for this long, head included, fails it too.
    std::chrono::milliseconds stall_window = default_stall_window();
    std::uint64_t client_timeout_seconds = 600;

    [[nodiscard]] static std::chrono::milliseconds default_stall_window();
    [[nodiscard]] static std::chrono::milliseconds default_attempt_unit();
};

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive
    bool operator==(ByteRange const&) const = default;
};

// How often the stall rule looks at a transfer whose window is `window`.
[[nodiscard]] std::chrono::milliseconds stall_watch_period(std::chrono::milliseconds window);

// A trimmed decimal with one optional "+"; nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_update_u64(std::string_view text);
// KELVO_UPDATE_DOWNLOAD_MAX_SEGMENTS (default 6) clamped to 2..8.
[[nodiscard]] std::uint64_t update_max_segments();
// KELVO_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES (default 4 MiB) clamped to 512 KiB..32 MiB.
[[nodiscard]] std::uint64_t update_range_chunk_bytes();
// About 8 MiB per segment, between 2 and `max_segments` of them, covering 0..total-1 once, in order.
[[nodiscard]] std::vector<ByteRange> plan_parallel_segments(std::uint64_t total, std::uint64_t max_segments);
// min(floor(100 * downloaded / total), 100) / 10; 0 without a total.
[[nodiscard]] std::uint64_t completed_tenths(std::uint64_t downloaded, std::uint64_t total);
// The total of a "bytes a-b/total" Content-Range value, when it is a number.
[[nodiscard]] std::optional<std::uint64_t> content_range_total(std::string_view value);
// The a-b of a "bytes a-b/total" Content-Range value.
[[nodiscard]] std::optional<ByteRange> content_range_span(std::string_view value);

// The total when the server answers "bytes=0-0" with 206, a numeric total of at least 16 MiB and byte ranges.
[[nodiscard]] std::optional<std::uint64_t> probe_parallel_download(UpdateHttpClient const& client, std::string const& url);

// The segments go in place into parallel_file_path(part), which becomes the final file when all are in.
// `md5`, when given, receives the digest computed as the bytes came (nothing when it could not follow them).
[[nodiscard]] std::expected<void, std::string> download_artifact_parallel_to_part(
    UpdateHttpClient const& client, std::string const& url, std::uint64_t total, std::uint32_t attempt,
    std::filesystem::path const& part, std::filesystem::path const& final_path, DownloadTiming const& timing = {},
    std::optional<std::string>* md5 = nullptr);

// The file a parallel transfer writes its segments into: the part file's path followed by ".segs".
[[nodiscard]] std::filesystem::path parallel_file_path(std::filesystem::path const& part);

class SegmentDigest;
// Which segment of a parallel transfer a thread fetches, for the digest that follows them (none: no digest).
struct SegmentWatch {
    SegmentDigest* digest = nullptr;
    std::size_t index = 0;
};

// One segment in up to three tries, written at its offsets of `file`; the counter carries the bytes written,
// less those of a failed try.
[[nodiscard]] std::expected<void, std::string> download_segment_with_retry(
    UpdateHttpClient const& client, std::string const& url, InstallerFile const& file, std::uint64_t first,
    std::uint64_t last, std::atomic<std::uint64_t>& downloaded, DownloadTiming const& timing = {}, SegmentWatch watch = {});

// `md5` as for the parallel transfer; the bytes already in the part file are read once for it.
[[nodiscard]] std::expected<void, std::string> download_artifact_ranged_to_part(
    UpdateHttpClient const& client, std::string const& url, std::uint64_t existing, std::uint64_t total,
    std::uint32_t attempt, std::filesystem::path const& part, std::filesystem::path const& final_path,
    DownloadTiming const& timing = {}, std::optional<std::string>* md5 = nullptr);

// Replaces the final file with the part file; "finalize temp installer file failed: {}".
[[nodiscard]] std::expected<void, std::string> promote_part_to_final(std::filesystem::path const& part,
                                                                     std::filesystem::path const& final_path);

// Whether the text is the promotion's failure, which ends an attempt instead of falling back.
[[nodiscard]] bool is_promotion_failure(std::string_view message);

// "12.34": the value with `decimals` digits after the point.
[[nodiscard]] std::string fixed_decimals(double value, int decimals);

} // namespace updates
