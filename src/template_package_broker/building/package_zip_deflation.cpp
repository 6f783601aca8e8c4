#include "template_package_broker/building/package_zip_deflation.h"

#include "platform/file_system.h"
#include "runtime/blocking_scope.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"
#include "zip/writer.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <span>
#include <system_error>

namespace template_package_broker {

static std::unexpected<std::string> deflation_failed() { return std::unexpected(std::string(STAGE_FAILED)); }

// What an outcome keeps in memory until the writer takes it: its output's reserved room, and a little for the
// entry itself, so that even empty entries cannot pile up without limit.
static std::uint64_t held_bytes(DeflatedEntry const& outcome)
{
    if (!outcome || !*outcome)
        return sizeof(DeflatedEntry);
    return sizeof(DeflatedEntry) + (*outcome)->bytes.capacity();
}

struct PackageZipDeflation::Shared {
    Shared(PackageZipEntries const& entries, PackageZipWorkers const& settings)
        : entries(entries)
        , streamed_above(settings.streamed_above)
        , bytes_ahead(settings.bytes_ahead)
        , outcomes(entries.size())
    {
    }

    // The entry a worker deflates next, once the writer has taken enough of what waits; nothing when the worker is
    // to end.
    [[nodiscard]] std::optional<std::size_t> next_entry();
    void hand_over(std::size_t index, DeflatedEntry outcome);
    [[nodiscard]] std::expected<void, std::string> still_wanted() const;
    [[nodiscard]] DeflatedEntry deflate(zip::EntryCompressor& compressor, std::filesystem::path const& path,
        std::span<char> buffer) const;
    void run_worker();

    PackageZipEntries const& entries;
    std::uint64_t const streamed_above;
    std::uint64_t const bytes_ahead;
    // NB: The slot of cancellation is per thread, so the workers look at the token of the thread that started them.
    std::optional<foundation::execution_cancel::Cancellation> const token = foundation::execution_cancel::current();
    std::atomic<bool> stopping = false;

    std::mutex mutex;
    std::condition_variable work_ready; // the writer took an entry, or the deflation ends
    std::condition_variable entry_done; // an outcome arrived
    std::size_t next = 0; // guarded by mutex, as is everything below
    std::size_t taken = 0;
    std::uint64_t waiting_bytes = 0; // held by outcomes not taken yet
    std::vector<std::optional<DeflatedEntry>> outcomes; // emptied as the writer takes them
};

std::optional<std::size_t> PackageZipDeflation::Shared::next_entry()
{
    std::unique_lock lock(mutex);
    // NB: Entries start in order, so while any outcome waits the entry the writer needs next has started: the
    // workers can always wait for the writer, never the writer for a worker that waits.
    work_ready.wait(lock, [&] {
        return stopping || next >= entries.size() || next == taken || waiting_bytes < bytes_ahead;
    });
    if (stopping || next >= entries.size())
        return std::nullopt;
    return next++;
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

// The file's deflated bytes, read in the same chunks as the writer reads them, with the token checked before and
// after every read. A file found larger than a worker holds, even one that grew since it was opened, is left to
// the writer.
DeflatedEntry PackageZipDeflation::Shared::deflate(
    zip::EntryCompressor& compressor, std::filesystem::path const& path, std::span<char> buffer) const
{
    auto source = file_system::open_no_follow(path, file_system::Access::Read);
    if (!source)
        return deflation_failed();
    auto const info = file_system::handle_info(*source);
    if (!info)
        return deflation_failed();
    if (info->kind != file_system::EntryKind::RegularFile || info->size > streamed_above)
        return std::nullopt;
    if (!compressor.start(zip::DEFLATE_LEVEL_6, info->size))
        return deflation_failed();
    std::uint64_t read = 0;
    for (;;) {
        if (auto wanted = still_wanted(); !wanted)
            return std::unexpected(std::move(wanted.error()));
        auto const got = file_system::read_some(*source, buffer);
        if (!got)
            return deflation_failed();
        if (auto wanted = still_wanted(); !wanted)
            return std::unexpected(std::move(wanted.error()));
        if (*got == 0)
            break;
        read += *got;
        if (read > streamed_above)
            return std::nullopt;
        if (!compressor.write(std::span(reinterpret_cast<std::uint8_t const*>(buffer.data()), *got)))
            return deflation_failed();
    }
    auto compressed = compressor.finish();
    if (!compressed)
        return deflation_failed();
    return std::optional(std::move(*compressed));
}

void PackageZipDeflation::Shared::run_worker()
{
    zip::EntryCompressor compressor; // one zlib state for every entry of this worker
    std::vector<char> buffer;
    for (;;) {
        auto const index = next_entry();
        if (!index)
            return;
        DeflatedEntry outcome = deflation_failed();
        // NB: The edge of a worker thread: an exception (no memory for an entry's output) fails that entry.
        try {
            buffer.resize(foundation::execution_cancel::CHUNK_BYTES);
            outcome = deflate(compressor, entries[*index].second, buffer);
        } catch (...) {
            outcome = deflation_failed();
        }
        hand_over(*index, std::move(outcome));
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
