// Installing the checked update and restarting: the installation procedure (find the metadata's newest installer,
// have it downloaded and checked, check its digests once more, seed the update lock, hand over to the update
// helper and end the application), its synchronous and asynchronous commands, and the plain restart.
// The procedure blocks for the download; run it on a blocking worker. The asynchronous starter answers at once.
#pragma once

#include "updates/download_ranges.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace updates {

// Nothing once the helper runs and the application has been asked to exit with 0; else the error text.
[[nodiscard]] std::expected<void, std::string> install_update_and_restart_impl(shell::AppHandle& app,
                                                                               std::optional<std::string_view> artifact_path,
                                                                               DownloadTiming const& timing = {});
// Resets the progress to "idle" first; a failure leaves "error".
[[nodiscard]] std::expected<void, std::string> install_update_and_restart(shell::AppHandle& app,
                                                                          std::optional<std::string_view> artifact_path,
                                                                          DownloadTiming const& timing = {});
// False while a download or installation is queued or running; else marks the work "queued" and starts it.
// Safe: the application handle lives until the process ends, which a successful installation brings about.
[[nodiscard]] bool install_update_and_restart_async(shell::AppHandle& app, std::optional<std::string> artifact_path,
                                                    DownloadTiming const& timing = {});

// Starts the running executable again without arguments (after giving up the single-instance claim) and asks
// the application to exit with 0. "resolve current executable failed: {}" or "spawn restart process failed: {}".
[[nodiscard]] std::expected<void, std::string> restart_app(shell::AppHandle& app);

} // namespace updates
