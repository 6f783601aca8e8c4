// Fetching the installer of the checked update into the cache ahead of the installation: the prefetch itself, its
// synchronous form and its asynchronous form behind the busy gate (one detached worker per accepted call).
// Blocking apart from the asynchronous starter, which answers at once. Any thread.
#pragma once

#include "updates/download_ranges.h"

#include <expected>
#include <string>

namespace updates {

// The local path of the installer, or why there is none; every failure leaves the progress phase "error".
[[nodiscard]] std::expected<std::string, std::string> prefetch_update_artifact_impl(DownloadTiming const& timing = {});
[[nodiscard]] std::expected<void, std::string> prefetch_update_artifact(DownloadTiming const& timing = {});
// False while a download or installation is queued or running; else marks the work "queued" and starts it.
[[nodiscard]] bool prefetch_update_artifact_async(DownloadTiming const& timing = {});

} // namespace updates
