#include "template_package_broker/publishing/chunk_read_ahead.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace template_package_broker {

namespace {

// Enough to keep two chunks in flight fed: while they are sent, the next two are hashed.
constexpr std::size_t READ_AHEAD_RANGES = 2;

} // namespace

ChunkReadAhead::ChunkReadAhead()
    : m_readers(runtime::TaskPoolOptions { .core_threads = READ_AHEAD_RANGES, .max_threads = READ_AHEAD_RANGES,
          .kept_threads = 0, .idle_keep_alive = std::chrono::seconds(10) })
{
}

std::optional<HashedChunk> ChunkReadAhead::read(std::string_view key, std::filesystem::path const& file,
    std::uint64_t size, std::uint64_t offset, std::uint64_t length)
{
    std::optional<std::future<std::optional<HashedChunk>>> ahead;
    {
        std::lock_guard const lock(m_mutex);
        if (key != m_key || file != m_file) {
            drop_pending([](Pending const&) { return true; });
            m_key = key;
            m_file = file;
        }
        auto const match = std::ranges::find_if(
            m_pending, [&](Pending const& pending) { return pending.offset == offset && pending.length == length; });
        if (match != m_pending.end()) {
            ahead = std::move(match->result);
            m_pending.erase(match);
        }
        // Ranges before this one are asked again only when an upload starts over, and then read when asked.
        drop_pending([&](Pending const& pending) { return pending.offset <= offset; });
        start_reads_ahead(size, offset + length, length);
    }
    if (ahead) {
        try {
            if (auto chunk = ahead->get())
                return chunk;
        } catch (std::future_error const&) {
            // The pool shut down before the read ran.
        }
    }
    // Nothing read ahead, or that read failed: a read now gives the caller the file's own answer.
    return read_range_hashed(file, offset, length);
}

void ChunkReadAhead::start_reads_ahead(std::uint64_t size, std::uint64_t from, std::uint64_t length)
{
    for (std::size_t ahead = 0; ahead < READ_AHEAD_RANGES && m_pending.size() < READ_AHEAD_RANGES && from < size; ++ahead) {
        auto const next_length = std::min(length, size - from);
        bool const started = std::ranges::any_of(m_pending, [&](Pending const& pending) { return pending.offset == from; });
        if (!started) {
            auto wanted = std::make_shared<std::atomic<bool>>(true);
            std::packaged_task<std::optional<HashedChunk>()> task([file = m_file, from, next_length, wanted] {
                return wanted->load() ? read_range_hashed(file, from, next_length) : std::nullopt;
            });
            auto result = task.get_future();
            if (!m_readers.post([task = std::move(task)]() mutable { task(); }))
                return;
            m_pending.push_back(
                { .offset = from, .length = next_length, .result = std::move(result), .wanted = std::move(wanted) });
        }
        from += next_length;
    }
}

void ChunkReadAhead::drop_pending(auto unwanted)
{
    std::erase_if(m_pending, [&](Pending const& pending) {
        if (!unwanted(pending))
            return false;
        pending.wanted->store(false);
        return true;
    });
}

void ChunkReadAhead::forget(std::string_view key)
{
    std::lock_guard const lock(m_mutex);
    if (key != m_key)
        return;
    drop_pending([](Pending const&) { return true; });
    m_key.clear();
    m_file.clear();
}

} // namespace template_package_broker
