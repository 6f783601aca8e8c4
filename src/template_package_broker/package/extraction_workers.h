// The files of one archive written on a few threads while the thread that checks the entries goes on: that thread
// keeps every check that needs only the central directory, and makes every folder, in entry order; a job creates
// its file in its folder and fills it (inflate, count, hash, write). Jobs of consecutive entries in one folder go
// to one worker together, as one batch, so the workers create their files in different folders: creating files
// in one folder is serialised by the file system, in different folders it is not. Of the failures, the one of the
// lowest entry index is the outcome, so the result is the one that extracting the entries one after another in
// order gives: an entry after a failed one is never started, and every entry before it still runs to its end.
// At most `queued` jobs (or one batch, when it is larger) wait for a worker, and at most a batch more is being
// filled. Each worker runs under the cancellation token of the thread that made the workers. With no threads a
// batch runs on the submitting thread as it is handed over. Home thread: the one that makes the workers, submits
// and finishes; ending joins every worker. Private to template_package_broker/package/.
#pragma once

#include "support/worker_group.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace template_package_broker::package {

// The job of one entry; the buffer is its worker's own, execution_cancel::CHUNK_BYTES long, never zero-filled.
using ExtractionJob = std::move_only_function<std::expected<void, std::string>(std::span<std::uint8_t> buffer)>;

// (entry index, error)
using ExtractionFailure = std::pair<std::size_t, std::string>;

class ExtractionWorkers {
public:
    // `threads` 0 or 1: every batch runs on the submitting thread.
    explicit ExtractionWorkers(unsigned threads, std::size_t queued = 256);
    ~ExtractionWorkers();
    ExtractionWorkers(ExtractionWorkers const&) = delete;
    ExtractionWorkers& operator=(ExtractionWorkers const&) = delete;

    // Queues the job of entry `index` (indices rise from call to call), whose file lands in the folder at the
    // package path `folder` and declares `bytes`; waits while `queued` jobs wait. False, dropping the job, once
    // an entry before it has failed: nothing from there on matters then.
    bool submit(std::size_t index, std::string_view folder, std::uint64_t bytes, ExtractionJob job);
    // Waits until every submitted job has ended; the failure of the lowest entry index, if any.
    [[nodiscard]] std::optional<ExtractionFailure> finish();

private:
    struct Shared;
    using Batch = std::vector<std::pair<std::size_t, ExtractionJob>>;
    [[nodiscard]] bool hand_over_batch();

    std::unique_ptr<Shared> m_shared;
    Batch m_batch; // submitted, not handed to the workers yet
    std::string m_batch_folder;
    std::uint64_t m_batch_bytes = 0;
    // NB: Last, so it ends first: its threads finish what is queued, which uses everything above.
    worker_group::WorkerGroup m_group;
};

} // namespace template_package_broker::package
