/*
 * Fetches an installer with HTTP range requests, either as several segments at once or chunk by
 * chunk, and renames the finished file to its final name. A one-byte probe finds the total and
 * whether the server honours ranges. Both transfers go through one function that accepts a 206
 * only for the exact span asked for, fails a stalled read and hands the bytes to a sink; a failed
 * range is tried three times at most. A digest can be made on a separate thread from bytes already
 * in the file. The order at the end matters: the digest ends and the data is flushed before the
 * file is closed and renamed.
 */
#include "updates/download_ranges.h"

#include "logging/log_writer.h"
#include "support/ascii.h"
#include "support/decimal.h"
#include "support/process_threads.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "updates/download_progress.h"
#include "updates/file_digest_follower.h"
#include "updates/installer_file.h"
#include "updates/segment_digest.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace updates {

// Sets how many segments a download is split into: one for each started 8 MiB, within the limits
// that plan_parallel_segments applies.
constexpr std::uint64_t SEGMENT_TARGET_BYTES = 8'388'608;
constexpr std::uint64_t DEFAULT_MAX_SEGMENTS = 6;
constexpr std::uint64_t DEFAULT_CHUNK_BYTES = 4'194'304;
constexpr std::uint64_t MIN_CHUNK_BYTES = 524'288;
constexpr std::uint64_t MAX_CHUNK_BYTES = 33'554'432;
constexpr int RANGE_TRIES = 3;
constexpr std::size_t RANGE_RECEIVE_BUFFER = 262'144;
// The least a range try must gain in one stall window; with the default window of 15 s that is
// about 17 KB/s.
constexpr std::uint64_t RANGE_STALL_MIN_GAIN_BYTES = 262'144;
constexpr double BYTES_PER_MB = 1'048'576.0;

std::chrono::milliseconds DownloadTiming::default_stall_window()
{
    char const* value = std::getenv("KELVO_UPDATE_STALL_WINDOW_MS");
    auto const parsed = value ? parse_update_u64(value) : std::nullopt;
    // Zero counts as unset, since a window of 0 would judge a try before it could receive
    // anything. Larger values are cut to one hour.
    if (!parsed || *parsed == 0)
        return std::chrono::milliseconds(15'000);
    return std::chrono::milliseconds(std::min<std::uint64_t>(*parsed, 3'600'000));
}

std::chrono::milliseconds DownloadTiming::default_attempt_unit()
{
    char const* value = std::getenv("KELVO_UPDATE_RETRY_UNIT_MS");
    auto const parsed = value ? parse_update_u64(value) : std::nullopt;
    // As with the stall window, an unreadable value or 0 gives the default, here 1.2 s; the upper
    // limit is one minute.
    if (!parsed || *parsed == 0)
        return std::chrono::milliseconds(1200);
    return std::chrono::milliseconds(std::min<std::uint64_t>(*parsed, 60'000));
}

std::chrono::milliseconds stall_watch_period(std::chrono::milliseconds window)
{
    // The stall rule is looked at about eight times per window, so a stall is noticed soon after
    // the window ends. A window of 4000 ms gives 500 ms, 40 ms is raised to 10 ms, and the default
    // of 15000 ms is cut from 1875 ms to 1000 ms.
    return std::clamp(window / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

std::optional<std::uint64_t> parse_update_u64(std::string_view text)
{
    return decimal::read_u64(string_utils::trim_white_space(text));
}

// A missing or unreadable variable gives the fallback, but a readable 0 is returned as it is; the
// callers' clamps bring it into range.
static std::uint64_t ranges_env_u64(char const* name, std::uint64_t fallback)
{
    char const* value = std::getenv(name);
    if (!value)
        return fallback;
    return parse_update_u64(value).value_or(fallback);
}

std::uint64_t update_max_segments()
{
    // A setting of 0 becomes 2 and one of 20 becomes 8, so a parallel transfer is planned with a
    // limit of at least two segments.
    return std::clamp<std::uint64_t>(ranges_env_u64("KELVO_UPDATE_DOWNLOAD_MAX_SEGMENTS", DEFAULT_MAX_SEGMENTS), 2, 8);
}

std::uint64_t update_range_chunk_bytes()
{
    return std::clamp<std::uint64_t>(ranges_env_u64("KELVO_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES", DEFAULT_CHUNK_BYTES),
                                     MIN_CHUNK_BYTES, MAX_CHUNK_BYTES);
}

// Rounds up without forming a + b - 1, which could overflow for a large a; b must not be 0.
static std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Splits the bytes 0 to total - 1 into adjoining inclusive ranges in file order, without gaps or
// overlaps; the writers and the digest follower depend on that. A total of 20,000,000 with a limit
// of 6 gives three ranges: 0-6,666,666, 6,666,667-13,333,333 and 13,333,334-19,999,999.
std::vector<ByteRange> plan_parallel_segments(std::uint64_t total, std::uint64_t max_segments)
{
    std::vector<ByteRange> plan;
    if (total == 0)
        return plan;
    auto const count = std::clamp<std::uint64_t>(ceil_div(total, SEGMENT_TARGET_BYTES), 2, std::max<std::uint64_t>(2, max_segments));
    auto const size = ceil_div(total, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto const start = i * size;
        // Because the size is rounded up, the ranges can run out before the count does: a total of
        // 1 is planned as two segments of size 1, and the second would start past the end.
        if (start >= total)
            break;
        plan.push_back({start, std::min((i + 1) * size - 1, total - 1)});
    }
    return plan;
}

// Whole tenths done, 0 to 10, so that progress is logged once per ten percent: 55 of 200 bytes is
// 27 percent and gives 2.
std::uint64_t completed_tenths(std::uint64_t downloaded, std::uint64_t total)
{
    if (total == 0)
        return 0;
    // The product is held at the largest value instead of wrapping round, which would make a huge
    // download appear to fall back.
    auto const product = downloaded > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max()
                                                                                      : downloaded * 100;
    return std::min<std::uint64_t>(product / total, 100) / 10;
}

// The total must not be 0. Callers get here only after completed_tenths has risen above the last
// tenth logged, and for a total of 0 it stays at 0.
static double ranges_percent(std::uint64_t downloaded, std::uint64_t total)
{
    return std::min(100.0 * static_cast<double>(downloaded) / static_cast<double>(total), 100.0);
}

std::string fixed_decimals(double value, int decimals)
{
    char buffer[64];
    // snprintf cuts text that does not fit the buffer and still ends it with a zero byte, so a
    // huge value is shortened and not written past the end.
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

static std::string ranges_mb(std::uint64_t bytes) { return fixed_decimals(static_cast<double>(bytes) / BYTES_PER_MB, 2); }

// Accepts tabs and printable ASCII only. An empty value passes here and is turned down by the
// checks that follow in the probe.
static bool is_header_text(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Reads the number after the first slash and up to a second one, if there is one: "bytes
// 0-0/12345" gives 12345. The span before the slash is not looked at.
std::optional<std::uint64_t> content_range_total(std::string_view value)
{
    auto const slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto rest = value.substr(slash + 1);
    rest = rest.substr(0, rest.find('/'));
    return parse_update_u64(rest);
}

// Reads the inclusive span and ignores the total: "bytes 0-99/500" gives 0 and 99. The unit must
// be written exactly "bytes" in lower case with a space after it, and a span that ends before it
// starts gives nothing.
std::optional<ByteRange> content_range_span(std::string_view value)
{
    value = string_utils::trim_white_space(value);
    if (value.substr(0, 6) != "bytes ")
        return std::nullopt;
    value.remove_prefix(6);
    auto const dash = value.find('-');
    auto const slash = value.find('/');
    // Checked before the cut below, whose length slash - dash - 1 would wrap round if the slash
    // came first.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto const first = parse_update_u64(value.substr(0, dash));
    auto const last = parse_update_u64(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    return ByteRange{*first, *last};
}

static net::HttpRequest ranged_get(UpdateHttpClient const& client, std::string const& url, std::string range)
{
    auto request = client.get(url);
    request.headers.emplace_back("Range", std::move(range));
    return request;
}

// Asks for a single byte and learns the full size from the Content-Range of the answer. Each
// doubt, a failed request included, gives nothing rather than an error, so a caller can choose
// another way to download.
std::optional<std::uint64_t> probe_parallel_download(UpdateHttpClient const& client, std::string const& url)
{
    auto response = client.client.send(ranged_get(client, url, "bytes=0-0"));
    // NB: The body (one byte, or a whole file when the range is ignored) is dropped unread with the response.
    if (!response || response->status() != 206)
        return std::nullopt;
    auto const range = response->header("Content-Range");
    if (!range || !is_header_text(*range))
        return std::nullopt;
    auto const total = content_range_total(*range);
    // Below this size the probe says no even when the server handles ranges.
    if (!total || *total < PARALLEL_MIN_TOTAL_BYTES)
        return std::nullopt;
    // A 206 alone is not enough: the server must also name bytes in Accept-Ranges, in either case
    // of letters.
    auto const accept = response->header("Accept-Ranges");
    if (!accept || !is_header_text(*accept))
        return std::nullopt;
    auto const lower = ascii::to_lower(*accept);
    if (lower.find("bytes") == std::string::npos)
        return std::nullopt;
    return total;
}

std::expected<void, std::string> promote_part_to_final(std::filesystem::path const& part, std::filesystem::path const& final_path)
{
    std::error_code ignored;
    // symlink_status looks at the link itself, so a dangling link under the final name is found
    // too, and remove deletes the link and not its target. A failure here is ignored because the
    // rename then reports whether the name could be taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(final_path, ignored)))
        std::filesystem::remove(final_path, ignored);
    // NB: A test-only kill point: the reliability test proves that dying here never leaves a partial final file.
    if (char const* kill = std::getenv("KELVO_UPDATE_TEST_KILL_BEFORE_RENAME"); kill && std::string_view(kill) == "1")
        (void)std::raise(SIGKILL);
    std::error_code error;
    std::filesystem::rename(part, final_path, error);
    if (error)
        return std::unexpected(str_cat("finalize temp installer file failed: ", error.message()));
    return {};
}

// Recognises the error by the opening words that promote_part_to_final gives it, so the two texts
// must be changed together.
bool is_promotion_failure(std::string_view message) { return message.starts_with("finalize temp installer file failed: "); }

static std::expected<void, std::string> close_and_promote(InstallerFile& file, std::filesystem::path const& part,
                                                          std::filesystem::path const& final_path)
{
    // NB: Flushed before the rename so the final file never names bytes that are not yet on the disk.
    if (auto flushed = file.flush_to_disk(); !flushed) {
        // The file is closed on the failing path too, but not renamed: the bytes stay under the
        // part name.
        file.close();
        return std::unexpected(str_cat("write temp installer file failed: ", flushed.error()));
    }
    file.close();
    return promote_part_to_final(part, final_path);
}

namespace {

// One try of a range request whose 206 must cover exactly [first, last]; `sink` takes the bytes as they come.

enum class RangeKind { Segment, Chunk };

// The stall rule of one range try: it fails when the try gains too little in a window, like a broken read.
struct RangeStallWindow {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds window;
    // Refers to the caller's running count, so that variable must outlive this object and be
    // raised as bytes arrive.
    std::uint64_t const& received;
    // The clock starts when the object is made, which is after the response headers came; the wait
    // for them is not part of the first window.
    Clock::time_point start = Clock::now();
    std::uint64_t start_bytes = 0;

    // Passes without judging until a full window has gone by, then compares the bytes gained in it
    // with the minimum and opens the next window. With 15 s windows, 300,000 bytes pass and
    // 200,000 fail, however fast earlier windows were.
    std::expected<void, std::string> check()
    {
        auto const now = Clock::now();
        auto const lasted = now - start;
        if (lasted < window)
            return {};
        auto const gain = received - start_bytes;
        if (gain < RANGE_STALL_MIN_GAIN_BYTES)
            return std::unexpected(str_cat("download throughput too low: ", gain, " bytes in ",
                                           std::chrono::duration_cast<std::chrono::seconds>(lasted).count(), "s"));
        start = now;
        start_bytes = received;
        return {};
    }
};

// One try, without a repeat. The sink may have taken part of the range before a failure is
// returned, so the caller must discard or overwrite those bytes before it tries again. The kind
// only selects the wording of the errors; `chunk_try` appears in one of them.
std::expected<void, std::string> fetch_exact_range(UpdateHttpClient const& client, std::string const& url, ByteRange range,
                                                   RangeKind kind, int chunk_try, std::chrono::milliseconds stall_window,
                                                   std::move_only_function<std::expected<void, std::string>(std::string_view)> sink)
{
    auto const first = range.first;
    auto const last = range.last;
    // Both ends are inclusive: 0-99 is 100 bytes.
    auto const expected = last - first + 1;
    auto request = ranged_get(client, url, str_cat("bytes=", first, "-", last));
    request.receive_buffer_bytes = RANGE_RECEIVE_BUFFER;
    auto response = client.client.send(std::move(request));
    if (!response) {
        if (kind == RangeKind::Segment)
            return std::unexpected(str_cat("segment download request failed range=", first, "..", last, ": ", response.error().text()));
        return std::unexpected(str_cat("range request failed at bytes=", first, "-", last, " (chunk attempt ", chunk_try, "/",
                                       RANGE_TRIES, "): ", response.error().text()));
    }
    // A plain 200 is refused as well: its body would start at byte 0 of the file and not at
    // `first`.
    if (response->status() != 206) {
        if (kind == RangeKind::Segment)
            return std::unexpected(str_cat("segment download unexpected status=", response->status(), " range=", first, "..", last));
        return std::unexpected(str_cat("range request unexpected status=", response->status(), " at bytes=", first, "-", last));
    }
    auto truncated = [&](std::uint64_t actual) {
        if (kind == RangeKind::Segment)
            return str_cat("segment download truncated range=", first, "..", last, " expected=", expected, " actual=", actual);
        return str_cat("range chunk truncated at bytes=", first, "-", last, " expected=", expected, " actual=", actual);
    };
    // NB: A server that answers another span than asked would shift every later byte; it is never kept.
    auto const header = response->header("Content-Range");
    auto const span = header ? content_range_span(*header) : std::nullopt;
    if (!span || *span != range)
        return std::unexpected(truncated(span ? span->last - span->first + 1 : 0));
    std::uint64_t received = 0;
    bool too_long = false;
    RangeStallWindow stall{.window = stall_window, .received = received};
    auto read = response->read_body_to(
        [&](std::string_view piece) -> std::expected<void, std::string> {
            // Checked before the sink sees the piece, so a body that is too long cannot write into
            // the range of the next segment.
            if (received + piece.size() > expected) {
                too_long = true;
                received += piece.size();
                return std::unexpected(std::string("range body longer than asked"));
            }
            received += piece.size();
            return sink(piece);
        },
        net::BodyWatch{.period = stall_watch_period(stall_window), .check = [&stall] { return stall.check(); }});
    // Looked at before the read error, which in this case is only the refusal made in the callback
    // above; the caller gets the expected and the actual length instead.
    if (too_long)
        return std::unexpected(truncated(received));
    if (!read) {
        // The sink's own write errors come back through the read. They keep their text, so that a
        // full disk is not reported as a broken stream.
        if (kind == RangeKind::Segment)
            return std::unexpected(read.error().text().starts_with("write segment file failed: ") ||
                                           read.error().text().starts_with("create segment file failed: ")
                                       ? read.error().text()
                                       : str_cat("read segment stream failed: ", read.error().text()));
        return std::unexpected(str_cat("read ranged response body failed: ", read.error().text()));
    }
    // A body may end early without a read error; only the count shows that bytes are missing.
    if (received != expected)
        return std::unexpected(truncated(received));
    return {};
}

} // namespace

namespace {

// Follows the segments of a parallel transfer in file order on a thread of its own: it reads back from the page
// cache what the segment threads have written and feeds it to the digest, so hashing never holds up a transfer
// and the tail can still be hashed while the file is flushed. The segment threads only report how far they got.
class DigestFollower {
public:
    // Starts the thread at once. The plan and the file are held by reference and must outlive this
    // object.
    DigestFollower(std::vector<ByteRange> const& plan, InstallerFile const& file)
        : m_plan(plan), m_file(file), m_digest(plan, file), m_segments(plan.size()), m_thread([this] { run(); })
    {
    }
    ~DigestFollower() { (void)finish(false); }
    DigestFollower(DigestFollower const&) = delete;
    DigestFollower& operator=(DigestFollower const&) = delete;

    // Segment `index` holds `end` contiguous bytes of its current try.
    void written(std::size_t index, std::uint64_t end)
    {
        // Reports come from several segment threads while the follower waits on the same entries,
        // so they are read and changed under this lock.
        std::lock_guard lock(m_mutex);
        auto& segment = m_segments[index];
        // The follower takes whole blocks of 1 MiB, so it is woken only when a block boundary is
        // passed: going from 1,000,000 to 1,100,000 bytes crosses 1,048,576 and wakes it, and the
        // next 100,000 do not.
        bool const crossed = end / FOLLOW_BLOCK != segment.written / FOLLOW_BLOCK;
        segment.written = end;
        if (crossed)
            m_changed.notify_one();
    }
    void restarted(std::size_t index)
    {
        std::lock_guard lock(m_mutex);
        auto& segment = m_segments[index];
        segment.written = 0;
        // Setting `written` to 0 is not enough: the new try could pass the old length before the
        // follower looks again. The changed number shows that what it has fed belongs to a failed
        // try.
        ++segment.generation;
        // NB: Under the lock, so the follower never feeds the new try before the digest went back for it.
        m_digest.restarted(index);
        m_changed.notify_one();
    }
    void completed(std::size_t index)
    {
        std::lock_guard lock(m_mutex);
        // Lets the follower take the last piece, which is usually shorter than a block and would
        // otherwise be waited on for ever.
        m_segments[index].complete = true;
        m_changed.notify_one();
    }
    // Waits for the digest when every segment came (`complete`), else stops it; nothing when it could not follow.
    [[nodiscard]] std::optional<std::string> finish(bool complete)
    {
        // A second call finds the thread already joined and gives nothing, which lets the
        // destructor call this after a normal finish.
        if (!m_thread.joinable())
            return std::nullopt;
        if (!complete) {
            // Set under the lock, so the follower cannot test the flag, miss the change and then
            // fall asleep after the notification.
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_one();
        m_thread.join();
        if (!complete || m_broken)
            return std::nullopt;
        return m_digest.result();
    }

private:
    static constexpr std::uint64_t FOLLOW_BLOCK = 1 << 20;

    struct Segment {
        std::uint64_t written = 0;
        std::uint64_t generation = 0;
        bool complete = false;
    };

    void run()
    {
        std::vector<char> buffer(FOLLOW_BLOCK);
        // Strictly in file order, as a digest needs its bytes. A later segment that is finished
        // early simply waits in the file until its turn.
        for (std::size_t index = 0; index < m_plan.size(); ++index) {
            if (!follow(index, buffer))
                return;
        }
    }

    // Feeds segment `index` to the digest up to its end; false when stopped or a read failed.
    bool follow(std::size_t index, std::vector<char>& buffer)
    {
        auto const& segment = m_segments[index];
        std::uint64_t fed = 0;
        std::uint64_t generation = 0;
        std::unique_lock lock(m_mutex);
        while (true) {
            // Woken for a stop, a restart, the end of the segment or a full block to read; the
            // checks below take them in that order.
            m_changed.wait(lock, [&] {
                return m_stop || segment.generation != generation || segment.complete || segment.written >= fed + FOLLOW_BLOCK;
            });
            if (m_stop)
                return false;
            if (segment.generation != generation) {
                // NB: The digest itself went back to the segment's start when the try failed.
                generation = segment.generation;
                fed = 0;
                continue;
            }
            // The length is compared too, because completion is often reported while there are
            // still bytes to feed.
            if (segment.complete && fed == segment.written) {
                lock.unlock();
                m_digest.completed(index);
                return true;
            }
            // A full block, or what is left once the segment is complete: 2,500,000 bytes are fed
            // as 1,048,576, again 1,048,576 and then 402,848.
            auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(FOLLOW_BLOCK, segment.written - fed));
            // The read runs without the lock, so the segment threads can go on reporting in the
            // meantime.
            lock.unlock();
            if (!m_file.read_exact_at(m_plan[index].first + fed, buffer.data(), want)) {
                m_broken = true;
                return false;
            }
            lock.lock();
            // The segment may have restarted during the read, and the buffer may then mix bytes of
            // two tries. It is dropped, and the top of the loop goes back to the segment's start.
            if (segment.generation != generation)
                continue; // bytes of a failed try
            lock.unlock();
            // NB: A failure that slips in here leaves the digest's own offsets out of step, which it answers
            // with no result (the finished file is then read), never with a wrong one.
            m_digest.written(index, fed, std::string_view(buffer.data(), want));
            fed += want;
            lock.lock();
        }
    }

    std::vector<ByteRange> const& m_plan;
    InstallerFile const& m_file;
    SegmentDigest m_digest;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Segment> m_segments;
    bool m_stop = false;
    bool m_broken = false; // the follower thread's own, read after it was joined
    std::jthread m_thread; // last: it starts once everything above it is in place
};

// What a segment thread tells about the bytes it wrote; every member may be empty.
struct SegmentReports {
    // `at` counts from the first byte of the segment, not of the file, and is where the piece
    // begins.
    std::function<void(std::uint64_t at, std::string_view piece)> written;
    std::function<void()> restarted;
    std::function<void()> completed;
};

// Fetches one segment, starting again from its first byte on each try, so a new try overwrites
// what the failed one left. Only the last error is returned.
std::expected<void, std::string> fetch_segment_with_retry(UpdateHttpClient const& client, std::string const& url,
                                                          InstallerFile const& file, std::uint64_t first, std::uint64_t last,
                                                          std::atomic<std::uint64_t>& downloaded, DownloadTiming const& timing,
                                                          SegmentReports const& reports)
{
    std::string failure;
    for (int segment_try = 1; segment_try <= RANGE_TRIES; ++segment_try) {
        // Bytes of this try alone: it gives the next place to write and the amount to take back if
        // the try fails.
        std::uint64_t added = 0;
        auto fetched = fetch_exact_range(client, url, {first, last}, RangeKind::Segment, segment_try, timing.stall_window,
                                         [&](std::string_view piece) -> std::expected<void, std::string> {
                                             // NB: Written in place: the segments of one file never overlap.
                                             if (auto written = file.write_all_at(first + added, piece); !written)
                                                 return std::unexpected(str_cat("write segment file failed: ", written.error()));
                                             // Reported only after the write succeeded, since the
                                             // follower reads the bytes back from the file.
                                             if (reports.written)
                                                 reports.written(added, piece);
                                             added += piece.size();
                                             downloaded.fetch_add(piece.size(), std::memory_order_relaxed);
                                             return {};
                                         });
        if (fetched) {
            if (reports.completed)
                reports.completed();
            return {};
        }
        failure = std::move(fetched.error());
        // Told before the next try begins, so that no new byte is reported on top of the failed
        // ones.
        if (reports.restarted)
            reports.restarted();
        // Takes the failed try's bytes out of the shared count, or they would be counted twice.
        // The count can therefore go down during a transfer.
        downloaded.fetch_sub(added, std::memory_order_relaxed);
        // The pause grows with the try, one unit and then two; after the last try there is none.
        if (segment_try < RANGE_TRIES)
            (void)process_threads::wait_for_stop(timing.segment_unit * segment_try); // the program's end cuts the pause short
    }
    return std::unexpected(std::move(failure));
}

} // namespace

// The same retries, but the digest gets each piece straight from memory instead of reading it
// back. Without a digest the reports stay empty and nothing is hashed.
std::expected<void, std::string> download_segment_with_retry(UpdateHttpClient const& client, std::string const& url,
                                                             InstallerFile const& file, std::uint64_t first, std::uint64_t last,
                                                             std::atomic<std::uint64_t>& downloaded, DownloadTiming const& timing,
                                                             SegmentWatch watch)
{
    SegmentReports reports;
    if (auto* digest = watch.digest) {
        auto const index = watch.index;
        reports.written = [digest, index](std::uint64_t at, std::string_view piece) { digest->written(index, at, piece); };
        reports.restarted = [digest, index] { digest->restarted(index); };
        reports.completed = [digest, index] { digest->completed(index); };
    }
    return fetch_segment_with_retry(client, url, file, first, last, downloaded, timing, reports);
}

std::filesystem::path parallel_file_path(std::filesystem::path const& part)
{
    auto name = part;
    // Appends to the file name itself and adds no separator: "a.part" becomes "a.part.segs" in the
    // same folder, so the later rename stays within it.
    name += ".segs";
    return name;
}

static void parallel_report(std::atomic<std::uint64_t> const& downloaded, std::uint64_t total, std::uint32_t attempt,
                            std::uint64_t& last_value, std::uint64_t& last_tenth)
{
    auto const value = downloaded.load(std::memory_order_relaxed);
    // An unchanged count sends nothing, so before the first byte and during a stall the record is
    // left as it was.
    if (value == last_value)
        return;
    set_update_download_progress("downloading", value, total, attempt);
    last_value = value;
    auto const tenths = completed_tenths(value, total);
    // The page's record follows each change, but a line is logged only for a new highest tenth. A
    // jump from 19 to 31 percent logs once, and bytes taken back after a failed try do not log the
    // same tenth again.
    if (tenths <= last_tenth)
        return;
    logging::log_update_info(str_cat("download_artifact_to_temp progress(parallel): attempt=", attempt, "/", DOWNLOAD_ATTEMPTS, " ",
                                     fixed_decimals(ranges_percent(value, total), 1), "% (", ranges_mb(value), "MB/",
                                     ranges_mb(total), "MB)"));
    last_tenth = tenths;
}

std::expected<void, std::string> download_artifact_parallel_to_part(UpdateHttpClient const& client, std::string const& url,
                                                                    std::uint64_t total, std::uint32_t attempt,
                                                                    std::filesystem::path const& part,
                                                                    std::filesystem::path const& final_path,
                                                                    DownloadTiming const& timing, std::optional<std::string>* md5)
{
    auto const max_segments = update_max_segments();
    logging::log_update_info(str_cat("download_artifact_to_temp parallel mode enabled: segments<= ", max_segments,
                                     ", totalBytes=", total, " attempt=", attempt, "/", DOWNLOAD_ATTEMPTS));
    auto const plan = plan_parallel_segments(total, max_segments);

    std::atomic<std::uint64_t> downloaded{0};
    // NB: Ends at its stop request, which leaving this scope raises too.
    std::jthread reporter([&](std::stop_token stop) {
        std::uint64_t last_value = 0;
        std::uint64_t last_tenth = 0;
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // The wait gives false when a period ends, which makes a report, and true once a stop is
        // requested, which ends the loop without another one.
        while (!woken.wait_for(lock, stop, timing.reporter_period, [&] { return stop.stop_requested(); }))
            parallel_report(downloaded, total, attempt, last_value, last_tenth);
    });

    // NB: The segments go in place into one file beside the part file, which only a complete transfer replaces
    // the final file with: a part file with holes would be resumed as if it were whole.
    auto const shared_path = parallel_file_path(part);
    auto shared = InstallerFile::open(shared_path, InstallerFile::Mode::ReadWrite);
    if (!shared)
        return std::unexpected(str_cat("create segment file failed: ", shared.error()));
    // Declared after the plan and the file and before the workers: on leaving the scope the
    // workers are joined first, then the follower stops, and only then does the file go.
    std::optional<DigestFollower> digest;
    if (md5)
        digest.emplace(plan, *shared);
    // One slot per segment, written only by its own worker and read after that worker was joined,
    // so it needs no lock.
    std::vector<std::optional<std::string>> failures(plan.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        auto worker_client = client; // copies share the connection pool
        SegmentReports reports;
        if (digest) {
            auto* follower = &*digest;
            reports.written = [follower, i](std::uint64_t at, std::string_view piece) { follower->written(i, at + piece.size()); };
            reports.restarted = [follower, i] { follower->restarted(i); };
            reports.completed = [follower, i] { follower->completed(i); };
        }
        workers.emplace_back([&, i, worker_client = std::move(worker_client), reports = std::move(reports)] {
            // An exception that left the thread function would end the whole program; here it
            // becomes the failure of this segment.
            try {
                auto done = fetch_segment_with_retry(worker_client, url, *shared, plan[i].first, plan[i].last, downloaded,
                                                     timing, reports);
                if (!done)
                    failures[i] = std::move(done.error());
            } catch (...) {
                failures[i] = "parallel download worker panicked";
            }
        });
    }
    std::optional<std::string> failure;
    // Every worker is joined even after a failure, since they all use the file and the counters of
    // this scope. The failure kept is the first in file order, not in time.
    for (std::size_t i = 0; i < workers.size(); ++i) {
        workers[i].join();
        if (!failure && failures[i])
            failure = failures[i];
    }
    reporter.request_stop();
    reporter.join();

    if (failure) {
        // The follower must have ended before the file it reads from is closed.
        if (digest)
            (void)digest->finish(false);
        shared->close();
        std::error_code ignored;
        std::filesystem::remove(shared_path, ignored);
        return std::unexpected(std::move(*failure));
    }
    // NB: The digest may still be hashing the tail while the file is flushed; both end before the file closes,
    // and the flush before the rename.
    auto flushed = shared->flush_to_disk();
    std::optional<std::string> computed = digest ? digest->finish(true) : std::nullopt;
    shared->close();
    if (!flushed)
        return std::unexpected(str_cat("write temp installer file failed: ", flushed.error()));
    if (auto promoted = promote_part_to_final(shared_path, final_path); !promoted)
        return promoted;
    std::error_code ignored;
    std::filesystem::remove(part, ignored); // an empty part file the attempt began with
    // Handed out only after the rename succeeded. It may still be empty when the follower could
    // not keep up with a restart or failed to read.
    if (md5)
        *md5 = std::move(computed);
    logging::log_update_info(str_cat("download_artifact_to_temp parallel download completed: ", ranges_mb(total), "MB"));
    // The reporter has stopped, perhaps before it saw the last bytes, so the full count is set
    // here.
    set_update_download_progress("downloading", total, total, attempt);
    return {};
}

// Fetches one chunk after another and appends each only when it is complete. The part file
// therefore grows in file order, and after a failed fetch it still holds a continuous beginning
// that can be resumed from `existing`.
std::expected<void, std::string> download_artifact_ranged_to_part(UpdateHttpClient const& client, std::string const& url,
                                                                  std::uint64_t existing, std::uint64_t total,
                                                                  std::uint32_t attempt, std::filesystem::path const& part,
                                                                  std::filesystem::path const& final_path,
                                                                  DownloadTiming const& timing, std::optional<std::string>* md5)
{
    auto const chunk = update_range_chunk_bytes();
    logging::log_update_info(str_cat("download_artifact_to_temp range mode enabled: chunkBytes=", chunk, " existingBytes=", existing,
                                     " totalBytes=", total, " attempt=", attempt, "/", DOWNLOAD_ATTEMPTS));
    // Such a file cannot be a beginning of this artifact. One of exactly the full size is
    // accepted: the loop is skipped and the file goes straight on to the rename.
    if (existing > total)
        return std::unexpected(str_cat("existing partial file larger than total bytes: existing=", existing, " total=", total));
    auto file = InstallerFile::open(part, existing == 0 ? InstallerFile::Mode::Truncate : InstallerFile::Mode::Append);
    if (!file)
        return std::unexpected(str_cat(existing == 0 ? "create temp installer part file failed: " : "open temp installer part file failed: ",
                                       file.error()));
    // NB: Hashed on a thread of its own from what the file holds, the bytes it resumes from included.
    std::optional<FileDigestFollower> digest;
    if (md5)
        digest.emplace(*file, existing);
    auto offset = existing;
    // Starts at the tenth already on disk, so a resumed download does not log it again.
    auto last_tenth = completed_tenths(existing, total);
    std::string body;
    while (offset < total) {
        // The end of the chunk, guarded against overflow and held to the last byte. With chunks of
        // 4,194,304, offset 8,388,608 and a total of 10,000,000 it is 9,999,999, and the next
        // offset ends the loop.
        auto const last = std::min(offset > std::numeric_limits<std::uint64_t>::max() - (chunk - 1) ? std::numeric_limits<std::uint64_t>::max()
                                                                                                   : offset + chunk - 1,
                                   total - 1);
        std::string failure;
        bool fetched = false;
        for (int chunk_try = 1; chunk_try <= RANGE_TRIES; ++chunk_try) {
            // A failed try may have left part of the chunk here; kept, it would come before the
            // new bytes.
            body.clear();
            auto got = fetch_exact_range(client, url, {offset, last}, RangeKind::Chunk, chunk_try, timing.stall_window,
                                         [&body](std::string_view piece) -> std::expected<void, std::string> {
                                             body.append(piece);
                                             return {};
                                         });
            if (got) {
                fetched = true;
                break;
            }
            failure = std::move(got.error());
            if (chunk_try < RANGE_TRIES)
                (void)process_threads::wait_for_stop(timing.chunk_unit * chunk_try); // the program's end cuts the pause short
        }
        if (!fetched)
            return std::unexpected(std::move(failure));
        if (auto written = file->write_all(body); !written)
            return std::unexpected(str_cat("write temp installer file failed: ", written.error()));
        offset = last + 1;
        // Told after the append, as the digest reads these bytes from the file up to the new
        // offset.
        if (digest)
            digest->written(offset);
        auto const tenths = completed_tenths(offset, total);
        // Unlike the parallel transfer, this one updates the page's record only when a new tenth
        // is reached.
        if (tenths > last_tenth) {
            logging::log_update_info(str_cat("download_artifact_to_temp progress(range): attempt=", attempt, "/", DOWNLOAD_ATTEMPTS, " ",
                                             fixed_decimals(ranges_percent(offset, total), 1), "% (", ranges_mb(offset), "MB/",
                                             ranges_mb(total), "MB)"));
            set_update_download_progress("downloading", offset, total, attempt);
            last_tenth = tenths;
        }
    }
    // Waits for the digest while the file is still open, because the next step closes it.
    std::optional<std::string> computed = digest ? digest->finish(true) : std::nullopt;
    if (auto promoted = close_and_promote(*file, part, final_path); !promoted)
        return promoted;
    if (md5)
        *md5 = std::move(computed);
    set_update_download_progress("downloading", total, total, attempt);
    return {};
}

} // namespace updates
