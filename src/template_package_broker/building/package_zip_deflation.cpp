#include "template_package_broker/building/package_zip_deflation.h"

#include "file_system/file_system.h"
#include "runtime/blocking_scope.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"
#include "zip/deflate_blocks.h"
#include "zip/writer.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <system_error>

namespace template_package_broker {

static std::unexpected<std::string> deflation_failed() { return std::unexpected(std::string(STAGE_FAILED)); }

// What an outcome keeps in memory until the writer takes it: its output's reserved room, and a little for the
// entry itself, so that even empty entries cannot pile up without limit.
static std::uint64_t held_bytes(DeflatedEntry const& outcome)
{
    auto const* whole = outcome ? std::get_if<zip::CompressedEntry>(&*outcome) : nullptr;
    return sizeof(DeflatedEntry) + (whole ? whole->bytes.capacity() : 0);
}

static std::uint64_t held_bytes(BlockOutcome const& outcome)
{
    return sizeof(BlockOutcome) + (outcome ? outcome->deflated.bytes.capacity() : 0);
}

namespace {

// A block read and waiting for a worker to deflate it.
struct BlockJob {
    std::size_t entry = 0;
    std::size_t block = 0; // its place in the entry
    std::vector<std::uint8_t> bytes; // the dictionary (the 32 KiB before the block; none for the first), the block
    std::size_t dictionary = 0;
    bool last = false;
};

// The blocks of one entry read so far and not taken by the writer, in order; empty until deflated.
struct EntryBlocks {
    std::deque<std::optional<BlockOutcome>> outcomes;
    std::size_t taken = 0;
};

using Work = std::variant<std::size_t, BlockJob>; // an entry to start, or a block to deflate

// NB: A worker hands its outcomes over a few at a time, not each on its own: small files are deflated in a few
// microseconds, and waking the writer for each would cost more than the deflate.
constexpr std::size_t BATCH_ENTRIES = 32;
constexpr std::uint64_t BATCH_BYTES = 256 * 1024;

// The outcomes a worker has not handed over yet, in the order it started their entries.
struct Batch {
    std::vector<std::pair<std::size_t, DeflatedEntry>> outcomes;
    std::uint64_t bytes = 0;

    [[nodiscard]] bool full() const { return outcomes.size() >= BATCH_ENTRIES || bytes >= BATCH_BYTES; }
};

} // namespace

struct PackageZipDeflation::Shared {
    Shared(PackageZipEntries const& entries, PackageZipWorkers const& settings)
        : entries(entries)
        , streamed_above(settings.streamed_above)
        , bytes_ahead(settings.bytes_ahead)
        , blocks_ahead(2 * std::max(settings.workers, 1U))
        , outcomes(entries.size())
        , blocks(entries.size())
    {
    }

    // A block to deflate, or else the entry a worker starts next once the writer has taken enough of what waits;
    // nothing when the worker is to end.
    [[nodiscard]] std::optional<Work> next_work(Batch& batch);
    void hand_over_locked(Batch& batch);
    void hand_over(Batch& batch);
    void hand_over(std::size_t index, DeflatedEntry outcome);
    [[nodiscard]] std::expected<void, std::string> still_wanted() const;
    [[nodiscard]] std::expected<std::size_t, std::string> read_while_wanted(
        file_system::FileHandle const& source, std::span<char> into) const;
    void deflate_entry(zip::EntryCompressor& compressor, std::size_t index, std::span<char> buffer, Batch& batch);
    [[nodiscard]] DeflatedEntry deflate_whole(zip::EntryCompressor& compressor, file_system::FileHandle const& source,
        std::uint64_t size, std::span<char> buffer) const;
    void read_in_blocks(zip::EntryCompressor& compressor, std::size_t index, file_system::FileHandle const& source);
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_block(
        file_system::FileHandle const& source, std::span<std::uint8_t const> dictionary) const;
    [[nodiscard]] std::expected<void, std::string> wait_for_room(zip::EntryCompressor& compressor, std::size_t index);
    void publish(BlockJob job);
    void publish_failure(std::size_t index, std::string error);
    void deflate_block(zip::EntryCompressor& compressor, BlockJob job);
    void run_worker();

    PackageZipEntries const& entries;
    std::uint64_t const streamed_above;
    std::uint64_t const bytes_ahead;
    std::size_t const blocks_ahead; // the most blocks of one entry read and not taken
    // NB: The slot of cancellation is per thread, so the workers look at the token of the thread that started them.
    std::optional<foundation::execution_cancel::Cancellation> const token = foundation::execution_cancel::current();
    std::atomic<bool> stopping = false;

    std::mutex mutex;
    std::condition_variable work_ready; // the writer took something, a block waits, a reader ended or all end
    std::condition_variable entry_done; // an outcome or a block arrived
    std::size_t next = 0; // guarded by mutex, as is everything below
    std::size_t taken = 0;
    std::size_t readers = 0; // workers reading a file in blocks
    std::uint64_t waiting_bytes = 0; // held by outcomes and blocks not taken yet
    std::vector<std::optional<DeflatedEntry>> outcomes; // emptied as the writer takes them
    std::vector<std::unique_ptr<EntryBlocks>> blocks; // for the entries read in blocks
    std::deque<BlockJob> pending;
};

// NB: The batch is handed over here, once full, before any wait and before the worker ends, so an entry the
// writer waits for never stays with a worker that waits itself.
std::optional<Work> PackageZipDeflation::Shared::next_work(Batch& batch)
{
    std::unique_lock lock(mutex);
    auto const ready = [&] {
        return stopping || !pending.empty() || (next >= entries.size() && readers == 0)
            || (next < entries.size() && (next == taken || waiting_bytes < bytes_ahead));
    };
    if (!batch.outcomes.empty() && (batch.full() || !ready() || next >= entries.size()))
        hand_over_locked(batch);
    // NB: Entries start in order, so while any outcome waits the entry the writer needs next has started: the
    // workers can always wait for the writer, never the writer for a worker that waits. Blocks go first: the writer
    // needs them before any entry not started yet.
    work_ready.wait(lock, ready);
    if (stopping)
        return std::nullopt;
    if (!pending.empty()) {
        if (!batch.outcomes.empty())
            hand_over_locked(batch); // a block may keep this worker a while
        Work work = std::move(pending.front());
        pending.pop_front();
        return work;
    }
    if (next >= entries.size()) {
        if (!batch.outcomes.empty())
            hand_over_locked(batch);
        return std::nullopt;
    }
    return Work(next++);
}

void PackageZipDeflation::Shared::hand_over_locked(Batch& batch)
{
    for (auto& [index, outcome] : batch.outcomes) {
        waiting_bytes += held_bytes(outcome);
        outcomes[index] = std::move(outcome);
    }
    batch.outcomes.clear();
    batch.bytes = 0;
    entry_done.notify_one(); // only the writer waits for outcomes
}

void PackageZipDeflation::Shared::hand_over(Batch& batch)
{
    if (batch.outcomes.empty())
        return;
    std::lock_guard lock(mutex);
    hand_over_locked(batch);
}

void PackageZipDeflation::Shared::hand_over(std::size_t index, DeflatedEntry outcome)
{
    {
        std::lock_guard lock(mutex);
        waiting_bytes += held_bytes(outcome);
        outcomes[index] = std::move(outcome);
    }
    entry_done.notify_one(); // only the writer waits for outcomes
}

std::expected<void, std::string> PackageZipDeflation::Shared::still_wanted() const
{
    if (stopping.load(std::memory_order_relaxed))
        return std::unexpected(std::string(CANCELLED)); // nobody takes it: the writer has gone
    if (token)
        return token->check();
    return {};
}

// One read, the token checked before and after it, so a cancel is seen even while a read was slow.
std::expected<std::size_t, std::string> PackageZipDeflation::Shared::read_while_wanted(
    file_system::FileHandle const& source, std::span<char> into) const
{
    if (auto wanted = still_wanted(); !wanted)
        return std::unexpected(std::move(wanted.error()));
    auto const got = file_system::read_some(source, into);
    if (!got)
        return deflation_failed();
    if (auto wanted = still_wanted(); !wanted)
        return std::unexpected(std::move(wanted.error()));
    return *got;
}

// The file's deflated bytes, read in the same chunks as the writer reads them, with the token checked before and
// after every read. A file found larger than a worker holds, even one that grew since it was opened, is left to
// the writer.
DeflatedEntry PackageZipDeflation::Shared::deflate_whole(
    zip::EntryCompressor& compressor, file_system::FileHandle const& source, std::uint64_t size,
    std::span<char> buffer) const
{
    if (!compressor.start(zip::DEFLATE_LEVEL_6, size))
        return deflation_failed();
    std::uint64_t read = 0;
    for (;;) {
        auto const got = read_while_wanted(source, buffer);
        if (!got)
            return std::unexpected(std::move(got.error()));
        if (*got == 0)
            break;
        read += *got;
        if (read > streamed_above)
            return LeftToWriter {};
        if (!compressor.write(std::span(reinterpret_cast<std::uint8_t const*>(buffer.data()), *got)))
            return deflation_failed();
        // NB: A regular file's read ends short only at its end: one that stops where fstat said the file ends
        // needs no further read to find nothing (a file that grew reads on).
        if (*got < buffer.size() && read == size)
            break;
    }
    auto compressed = compressor.finish();
    if (!compressed)
        return deflation_failed();
    return std::move(*compressed);
}

// A regular file of at most `streamed_above` bytes is deflated whole; a larger one is read here block by block,
// its outcome handed over first so that the writer takes its blocks as they come.
void PackageZipDeflation::Shared::deflate_entry(
    zip::EntryCompressor& compressor, std::size_t index, std::span<char> buffer, Batch& batch)
{
    auto const keep = [&](DeflatedEntry outcome) {
        batch.bytes += held_bytes(outcome);
        batch.outcomes.emplace_back(index, std::move(outcome));
    };
    auto source = file_system::open_no_follow(entries[index].second, file_system::Access::Read);
    if (!source)
        return keep(deflation_failed());
    auto const info = file_system::handle_info(*source);
    if (!info)
        return keep(deflation_failed());
    if (info->kind != file_system::EntryKind::RegularFile)
        return keep(LeftToWriter {});
    if (info->size <= streamed_above)
        return keep(deflate_whole(compressor, *source, info->size, buffer));
    // The writer takes the entries before this one, then its blocks as this worker reads them.
    hand_over(batch);
    {
        std::lock_guard lock(mutex);
        blocks[index] = std::make_unique<EntryBlocks>();
        ++readers;
    }
    hand_over(index, DeflatedInBlocks {});
    read_in_blocks(compressor, index, *source);
    {
        std::lock_guard lock(mutex);
        --readers;
    }
    work_ready.notify_all(); // idle workers may end now
}

// Reads the next block after `dictionary` in chunks of the copy size, the token checked before and after every
// read: the dictionary, then at most a block, fewer only at the end of the file.
std::expected<std::vector<std::uint8_t>, std::string> PackageZipDeflation::Shared::read_block(
    file_system::FileHandle const& source, std::span<std::uint8_t const> dictionary) const
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(zip::DEFLATE_DICTIONARY_BYTES + zip::DEFLATE_BLOCK_BYTES);
    bytes.assign(dictionary.begin(), dictionary.end());
    bytes.resize(dictionary.size() + zip::DEFLATE_BLOCK_BYTES);
    std::size_t filled = dictionary.size();
    while (filled < bytes.size()) {
        auto const room = std::min(bytes.size() - filled, foundation::execution_cancel::CHUNK_BYTES);
        auto const got = read_while_wanted(source, std::span(reinterpret_cast<char*>(bytes.data() + filled), room));
        if (!got)
            return std::unexpected(std::move(got.error()));
        if (*got == 0)
            break;
        filled += *got;
    }
    bytes.resize(filled);
    return bytes;
}

// NB: A block is last only once the read after it finds the end of the file, as a block of the writer's own stream
// ends only when a byte past it arrives; so a file that grows or shrinks while read still gives a sound entry.
void PackageZipDeflation::Shared::read_in_blocks(
    zip::EntryCompressor& compressor, std::size_t index, file_system::FileHandle const& source)
{
    // NB: The edge of the reading: an exception (no memory for a block) fails the entry at the block it reached.
    try {
        auto previous = read_block(source, {});
        std::size_t dictionary = 0;
        for (std::size_t block = 0;; ++block) {
            if (!previous)
                return publish_failure(index, std::move(previous.error()));
            if (previous->size() - dictionary < zip::DEFLATE_BLOCK_BYTES)
                return publish({ .entry = index, .block = block, .bytes = std::move(*previous), .dictionary = dictionary, .last = true });
            if (auto room = wait_for_room(compressor, index); !room)
                return publish_failure(index, std::move(room.error()));
            auto const tail = std::span<std::uint8_t const>(*previous).last(zip::DEFLATE_DICTIONARY_BYTES);
            auto following = read_block(source, tail);
            bool const ends = following && following->size() == zip::DEFLATE_DICTIONARY_BYTES;
            publish({ .entry = index, .block = block, .bytes = std::move(*previous), .dictionary = dictionary, .last = ends });
            if (ends)
                return;
            previous = std::move(following);
            dictionary = zip::DEFLATE_DICTIONARY_BYTES;
        }
    } catch (...) {
        publish_failure(index, std::string(STAGE_FAILED));
    }
}

// Waits, deflating blocks that wait meanwhile, until this entry may read one more block: fewer than
// `blocks_ahead` of its blocks wait for the writer, and either the writer is on this entry or what waits stays
// below `bytes_ahead`.
std::expected<void, std::string> PackageZipDeflation::Shared::wait_for_room(zip::EntryCompressor& compressor, std::size_t index)
{
    std::unique_lock lock(mutex);
    for (;;) {
        if (stopping)
            return std::unexpected(std::string(CANCELLED));
        bool const writing_it = taken == index + 1;
        if (blocks[index]->outcomes.size() < blocks_ahead && (writing_it || waiting_bytes < bytes_ahead))
            return {};
        if (!pending.empty()) {
            auto job = std::move(pending.front());
            pending.pop_front();
            lock.unlock();
            deflate_block(compressor, std::move(job));
            lock.lock();
            continue;
        }
        work_ready.wait(lock);
    }
}

void PackageZipDeflation::Shared::publish(BlockJob job)
{
    {
        std::lock_guard lock(mutex);
        blocks[job.entry]->outcomes.emplace_back();
        waiting_bytes += job.bytes.capacity();
        pending.push_back(std::move(job));
    }
    work_ready.notify_one(); // every waiting worker takes a block that waits
}

void PackageZipDeflation::Shared::publish_failure(std::size_t index, std::string error)
{
    {
        std::lock_guard lock(mutex);
        BlockOutcome outcome = std::unexpected(std::move(error));
        waiting_bytes += held_bytes(outcome);
        blocks[index]->outcomes.emplace_back(std::move(outcome));
    }
    entry_done.notify_one();
}

void PackageZipDeflation::Shared::deflate_block(zip::EntryCompressor& compressor, BlockJob job)
{
    BlockOutcome outcome = deflation_failed();
    // NB: The edge of a worker thread: an exception (no memory for a block's output) fails that block.
    try {
        std::span<std::uint8_t const> const bytes(job.bytes);
        auto deflated = compressor.deflate_block(
            zip::DEFLATE_LEVEL_6, bytes.first(job.dictionary), bytes.subspan(job.dictionary), job.last);
        if (deflated)
            outcome = DeflatedBlock { .deflated = std::move(*deflated), .last = job.last };
    } catch (...) {
        outcome = deflation_failed();
    }
    {
        std::lock_guard lock(mutex);
        auto& entry = *blocks[job.entry];
        waiting_bytes = waiting_bytes - job.bytes.capacity() + held_bytes(outcome);
        entry.outcomes[job.block - entry.taken] = std::move(outcome);
    }
    entry_done.notify_one(); // only the writer waits for blocks
}

void PackageZipDeflation::Shared::run_worker()
{
    zip::EntryCompressor compressor; // one zlib state for every entry and block of this worker
    std::vector<char> buffer;
    Batch batch;
    for (;;) {
        auto work = next_work(batch);
        if (!work)
            return;
        if (auto* job = std::get_if<BlockJob>(&*work)) {
            deflate_block(compressor, std::move(*job));
            continue;
        }
        auto const index = std::get<std::size_t>(*work);
        // NB: The edge of a worker thread: an exception (no memory for an entry's output) fails that entry. It
        // comes before the entry is handed over: reading in blocks catches its own.
        try {
            buffer.resize(foundation::execution_cancel::CHUNK_BYTES);
            deflate_entry(compressor, index, buffer, batch);
        } catch (...) {
            hand_over(batch);
            hand_over(index, deflation_failed());
        }
    }
}

PackageZipDeflation::PackageZipDeflation(std::unique_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

PackageZipDeflation::~PackageZipDeflation() { stop_and_join(); }

std::unique_ptr<PackageZipDeflation> PackageZipDeflation::start(
    PackageZipEntries const& entries, PackageZipWorkers const& settings)
{
    std::unique_ptr<PackageZipDeflation> deflation(new PackageZipDeflation(std::make_unique<Shared>(entries, settings)));
    auto const count = std::min<std::size_t>(settings.workers, entries.size());
    for (std::size_t started = 0; started < count; ++started) {
        // NB: A thread the system refuses leaves the work to those already running.
        try {
            deflation->m_threads.emplace_back([shared = deflation->m_shared.get()] { shared->run_worker(); });
        } catch (std::system_error const&) {
            break;
        }
    }
    if (deflation->m_threads.empty())
        return nullptr;
    return deflation;
}

DeflatedEntry PackageZipDeflation::take(std::size_t index)
{
    auto& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    assert(index == shared.taken && "entries are taken in order");
    if (!shared.outcomes[index]) {
        lock.unlock();
        runtime::BlockingScope waiting;
        lock.lock();
        shared.entry_done.wait(lock, [&] { return shared.outcomes[index].has_value(); });
    }
    DeflatedEntry outcome = std::move(*shared.outcomes[index]);
    shared.outcomes[index].reset();
    ++shared.taken;
    shared.waiting_bytes -= held_bytes(outcome);
    lock.unlock();
    shared.work_ready.notify_all(); // the bytes it gave back may let several workers start
    return outcome;
}

BlockOutcome PackageZipDeflation::take_block(std::size_t index)
{
    auto& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    assert(index + 1 == shared.taken && shared.blocks[index] && "blocks are taken after their entry");
    auto& entry = *shared.blocks[index];
    auto const arrived = [&] { return !entry.outcomes.empty() && entry.outcomes.front().has_value(); };
    if (!arrived()) {
        lock.unlock();
        runtime::BlockingScope waiting;
        lock.lock();
        shared.entry_done.wait(lock, arrived);
    }
    BlockOutcome outcome = std::move(*entry.outcomes.front());
    entry.outcomes.pop_front();
    ++entry.taken;
    shared.waiting_bytes -= held_bytes(outcome);
    lock.unlock();
    shared.work_ready.notify_all(); // the reader may read on, and other workers start
    return outcome;
}

void PackageZipDeflation::stop_and_join()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->work_ready.notify_all();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
}

} // namespace template_package_broker
