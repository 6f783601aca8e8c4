// Reading a prepared package's chunks ahead of their requests. The interface uploads a package as equal ranges in
// order, and each range's SHA-256 must be known before its first byte goes out; hashing a range takes longer than
// sending it over a fast link. So each request starts the reads of the two ranges after it, hashed on two worker
// threads of their own while the caller sends, and a request for exactly such a range takes its result.
// Only the package asked last is read ahead, and at most two ranges of it, so at most two chunks are held.
// Any thread may call; the lock is held only to look up and start reads, never while one is waited for.
#pragma once

#include "runtime/task_pool.h"
#include "template_package_broker/publishing/hashed_read.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

class ChunkReadAhead {
public:
    ChunkReadAhead();
    ChunkReadAhead(ChunkReadAhead const&) = delete;
    ChunkReadAhead& operator=(ChunkReadAhead const&) = delete;

    // [offset, offset + length) of `file` (`size` bytes long), the package known as `key`: the read started ahead
    // for exactly that range when there is one, else a read now. None as read_range_hashed gives none.
    [[nodiscard]] std::optional<HashedChunk> read(std::string_view key, std::filesystem::path const& file,
        std::uint64_t size, std::uint64_t offset, std::uint64_t length);

    // Drops whatever was read ahead for `key` (the package is gone).
    void forget(std::string_view key);

private:
    struct Pending {
        std::uint64_t offset;
        std::uint64_t length;
        std::future<std::optional<HashedChunk>> result;
        // Cleared when the read is no longer wanted, so one still queued ends without reading: dropped reads
        // cannot pile up behind the workers however often the caller changes course.
        std::shared_ptr<std::atomic<bool>> wanted;
    };

    // Drops the reads `unwanted` picks.
    void drop_pending(auto unwanted);

    // Starts reads of the ranges of `length` from `from` on, up to the first two, where none is under way.
    void start_reads_ahead(std::uint64_t size, std::uint64_t from, std::uint64_t length);

    std::mutex m_mutex;
    std::string m_key;
    std::filesystem::path m_file;
    std::vector<Pending> m_pending;
    // NB: Last, so it is gone (its reads ended) before the rest. Its workers outlive a chunk (they leave after
    // 10 s without one), so each keeps its memory arena and the chunks it reads land in pages already mapped
    // instead of fresh ones: on a fresh thread per chunk, the page faults took longer than the hash.
    runtime::TaskPool m_readers;
};

} // namespace template_package_broker
