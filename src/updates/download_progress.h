// The one process-wide record of how far the update download or installation has come, which the page polls.
// Never written to disk. Any thread; each call holds the lock only for the copy.
#pragma once

#include "support/json.h"
#include "support/poisonable_mutex.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

struct UpdateDownloadProgressPayload {
    std::string phase = "idle"; // idle, queued, downloading, downloaded, installing, error
    std::optional<double> percent = {};
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes = {};
    std::uint32_t attempt = 0;
};

// Exactly {phase, percent, downloadedBytes, totalBytes, attempt} in that order; absent or non-finite values as
// null. Why a download or an installation failed is not part of it: the failing code logs that as its own record.
[[nodiscard]] OrderedJson to_json(UpdateDownloadProgressPayload const& progress);

// The process-wide record, created idle on first use.
PoisonableMutex<UpdateDownloadProgressPayload>& UPDATE_DOWNLOAD_PROGRESS();

// Replaces the whole record; percent is min(100 * downloaded / total, 100) when the total is known and not 0.
// A poisoned record is left as it is.
void set_update_download_progress(std::string_view phase, std::uint64_t downloaded_bytes,
                                  std::optional<std::uint64_t> total_bytes, std::uint32_t attempt);

// The error phase, keeping the attempt of a download that already failed.
void mark_update_failed();

// A copy of the record; the idle record when the lock is poisoned.
[[nodiscard]] UpdateDownloadProgressPayload get_update_download_progress();

} // namespace updates
