// Deflates the files of a package archive on a few threads ahead of the one thread that writes the archive, so
// level 6 runs on several cores while the entries still go in strictly in order (and the archive's bytes stay the
// ones a single writer gives). Workers start entries in order and the writer takes each entry's outcome in turn;
// a worker hands its outcomes over a few at a time (up to 32 entries or 256 KiB), so a small file costs no wake-up
// of its own.
// A worker holds at most `streamed_above` bytes of one file whole. A larger regular file is read by one worker in
// the blocks of zip/deflate_blocks.h, which every worker deflates (blocks before new entries) and the writer takes
// in order as they come, so large files are deflated on several cores too; anything but a regular file is left for
// the writer to stream as it reads it. The bytes are the same for any number of workers. No new entry or block is
// started while what waits for the writer takes `bytes_ahead` or more (the entry the writer is on excepted), and no
// file has more than two blocks per worker read ahead of the writer, so what waits in memory stays below
// `bytes_ahead` plus, per worker, an entry, a batch and a few blocks (about 100 MiB with 8 workers) whatever the
// package holds,
// and a writer that the system runs late does not stall the workers for as long as that lasts.
// Home thread: the writer's (start, take and the end). Workers check the caller's cancellation token before and
// after every read; ending the deflation, on success, failure or cancel alike, stops and joins every worker.
#pragma once

#include "template_package_broker/foundation/worker_threads.h"
#include "zip/entry_compressor.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace template_package_broker {

// (package path, file path)
using PackageZipEntries = std::vector<std::pair<std::string, std::filesystem::path>>;

struct PackageZipWorkers {
    // Threads that deflate; 1 deflates every entry on the writing thread itself, as one writer does.
    unsigned workers = foundation::package_worker_threads();
    // The largest file a worker holds whole (its deflated bytes); larger ones are streamed by the writer.
    std::uint64_t streamed_above = 2 * 1024 * 1024;
    // Deflated bytes waiting for the writer past which no worker starts an entry (the next one the writer needs
    // always starts).
    std::uint64_t bytes_ahead = 32 * 1024 * 1024;
};

// The entry's blocks follow, to be taken with take_block.
struct DeflatedInBlocks { };
// The writer is to stream the file itself.
struct LeftToWriter { };
// An entry as a worker left it: its deflated data, or how the writer gets it, or the error
// ("template.package.cancelled" or "template.package.stage_failed") that ends the archive.
using DeflatedEntry = std::expected<std::variant<zip::CompressedEntry, DeflatedInBlocks, LeftToWriter>, std::string>;

// One block of an entry taken in blocks: its deflated bytes (with the CRC and size of its content), and whether it
// is the entry's last; or the error that ends the archive.
struct DeflatedBlock {
    zip::CompressedEntry deflated;
    bool last = false;
};
using BlockOutcome = std::expected<DeflatedBlock, std::string>;

class PackageZipDeflation {
public:
    // Starts up to `settings.workers` threads on `entries`, which must outlive the deflation; nothing when no
    // thread could be started.
    [[nodiscard]] static std::unique_ptr<PackageZipDeflation> start(
        PackageZipEntries const& entries, PackageZipWorkers const& settings);
    ~PackageZipDeflation();
    PackageZipDeflation(PackageZipDeflation const&) = delete;
    PackageZipDeflation& operator=(PackageZipDeflation const&) = delete;

    // Waits for the outcome of entry `index`, taken in order from 0 on the writer's thread.
    [[nodiscard]] DeflatedEntry take(std::size_t index);
    // Waits for the next block of entry `index`, whose outcome was DeflatedInBlocks, until the last.
    [[nodiscard]] BlockOutcome take_block(std::size_t index);

private:
    struct Shared;
    explicit PackageZipDeflation(std::unique_ptr<Shared> shared);
    void stop_and_join();

    std::unique_ptr<Shared> m_shared;
    std::vector<std::jthread> m_threads;
};

} // namespace template_package_broker
