#include "updates/prefetch.h"

#include "logging/log_writer.h"
#include "support/process_threads.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "updates/download_artifact.h"
#include "updates/download_progress.h"
#include "updates/fetch_remote_text.h"
#include "updates/release_metadata.h"
#include "updates/update_resolver.h"

#include <system_error>
#include <thread>

namespace updates {

static std::expected<std::string, std::string> prefetch_steps(DownloadTiming const& timing)
{
    set_update_download_progress("idle", 0, std::nullopt, 0);
    auto metadata_url = active_update_metadata_url();
    if (!metadata_url)
        return std::unexpected(std::move(metadata_url.error()));
    logging::log_update_info(str_cat("prefetch_update_artifact start metadata_url=", url_for_log(*metadata_url)));
    auto text = fetch_remote_text(*metadata_url);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto metadata = read_release_metadata(*text);
    if (!metadata)
        return std::unexpected(str_cat("parse update metadata failed: ", metadata.error()));
    auto const path = first_artifact_path(*metadata);
    if (!path)
        return std::unexpected(std::string("update metadata has no artifact path"));
    auto const& artifact = metadata->artifacts.front();
    auto const md5 = artifact.md5 ? string_utils::non_empty_string(*artifact.md5) : std::nullopt;
    auto local = resolve_or_download_artifact(*metadata_url, *path, md5 ? std::optional<std::string_view>(*md5) : std::nullopt,
                                              artifact.size, true, timing);
    if (!local)
        return local;
    logging::log_update_info(str_cat("prefetch_update_artifact success artifact=", *local));
    return local;
}

std::expected<std::string, std::string> prefetch_update_artifact_impl(DownloadTiming const& timing)
{
    auto local = prefetch_steps(timing);
    if (local)
        return local;
    // NB: A failure before the download would leave "idle" and a download failure already wrote "error" with its
    // attempt; either way the page must see "error". The reason goes to the log with the caller.
    mark_update_failed();
    return local;
}

std::expected<void, std::string> prefetch_update_artifact(DownloadTiming const& timing)
{
    auto local = prefetch_update_artifact_impl(timing);
    if (!local)
        return std::unexpected(std::move(local.error()));
    return {};
}

static bool is_busy_phase(std::string_view phase) { return phase == "queued" || phase == "downloading" || phase == "installing"; }

bool prefetch_update_artifact_async(DownloadTiming const& timing)
{
    // NB: Commands run on the blocking pool, so two gates can race: the check and "queued" share one lock.
    auto const admitted = UPDATE_DOWNLOAD_PROGRESS().with_locked([](UpdateDownloadProgressPayload& record) {
        if (is_busy_phase(record.phase))
            return false;
        record = UpdateDownloadProgressPayload{.phase = "queued"};
        return true;
    });
    if (admitted && !*admitted)
        return false;
    auto started = process_threads::start("update-prefetch", [timing] {
        try {
            auto local = prefetch_update_artifact_impl(timing);
            // The failed prefetch has already left "error", with the attempt when the download failed.
            if (!local)
                logging::log_update_error(str_cat("prefetch_update_artifact async failed: ", local.error()));
        } catch (std::exception const& error) {
            logging::log_update_error(str_cat("prefetch_update_artifact async failed: ", error.what()));
            mark_update_failed();
        }
    });
    if (!started) {
        logging::log_update_error("prefetch_update_artifact async failed: no worker thread (the program is ending)");
        mark_update_failed();
        return false;
    }
    return true;
}

} // namespace updates
