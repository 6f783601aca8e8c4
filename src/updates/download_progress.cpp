/*
 * Keeps one record of the update's progress behind a poisonable lock and turns copies of it into
 * JSON. A writer builds the complete record first and swaps it in under the lock, so a reader gets
 * phase, bytes and percent from the same report. Once the lock is poisoned, writes change nothing
 * and reads give the idle record.
 */
#include "updates/download_progress.h"

#include <algorithm>
#include <cmath>

namespace updates {

OrderedJson to_json(UpdateDownloadProgressPayload const& progress)
{
    OrderedJson out = OrderedJson::object();
    out["phase"] = progress.phase;
    out["percent"] = progress.percent && std::isfinite(*progress.percent) ? OrderedJson(*progress.percent) : OrderedJson();
    out["downloadedBytes"] = progress.downloaded_bytes;
    out["totalBytes"] = progress.total_bytes ? OrderedJson(*progress.total_bytes) : OrderedJson();
    out["attempt"] = progress.attempt;
    return out;
}

PoisonableMutex<UpdateDownloadProgressPayload>& UPDATE_DOWNLOAD_PROGRESS()
{
    static PoisonableMutex<UpdateDownloadProgressPayload> record;
    return record;
}

void set_update_download_progress(std::string_view phase, std::uint64_t downloaded_bytes,
                                  std::optional<std::uint64_t> total_bytes, std::uint32_t attempt)
{
    UpdateDownloadProgressPayload next{
        .phase = std::string(phase),
        .percent = std::nullopt,
        .downloaded_bytes = downloaded_bytes,
        .total_bytes = total_bytes,
        .attempt = attempt,
    };
    if (total_bytes && *total_bytes != 0) {
        // Counted in doubles, so the multiplication cannot overflow: 50 of 200 bytes gives 25, and
        // 210 of 200 is held at 100.
        auto const share = 100.0 * static_cast<double>(downloaded_bytes) / static_cast<double>(*total_bytes);
        next.percent = std::min(share, 100.0);
    }
    (void)UPDATE_DOWNLOAD_PROGRESS().with_locked([&](auto& record) { record = std::move(next); }); // poisoned: kept
}

void mark_update_failed()
{
    (void)UPDATE_DOWNLOAD_PROGRESS().with_locked([](UpdateDownloadProgressPayload& record) {
        // A record already in the error phase stays whole; another one is replaced, which sets its
        // bytes and attempt back to 0.
        if (record.phase != "error")
            record = UpdateDownloadProgressPayload{.phase = "error"};
    }); // poisoned: nothing to mark
}

UpdateDownloadProgressPayload get_update_download_progress()
{
    auto copy = UPDATE_DOWNLOAD_PROGRESS().with_locked([](auto& record) { return record; });
    return copy ? *copy : UpdateDownloadProgressPayload{};
}

} // namespace updates
