#include "app/run/startup_housekeeping.h"

#include "logging/log_writer.h"
#include "logging/stderr_line.h"
#include "support/str_cat.h"

#include <system_error>

namespace startup_housekeeping {

namespace fs = std::filesystem;

void announce_frontend_build(std::string_view nonce)
{
    logging::write_stderr_line(str_cat("[desktop-webview] embedded frontend build nonce=", nonce));
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", "webview.frontend_build_nonce",
                            str_cat("Embedded frontend build nonce=", nonce));
}

fs::path retired_preview_cache(fs::path const& app_home)
{
    return app_home / "data" / "v1" / "knowledge-preview-cache";
}

void remove_retired_preview_cache(std::optional<fs::path> const& app_home)
{
    if (!app_home)
        return;
    fs::path cache = retired_preview_cache(*app_home);
    std::error_code error;
    auto status = fs::symlink_status(cache, error);
    if (status.type() == fs::file_type::not_found)
        return;
    if (!error)
        fs::remove_all(cache, error);
    if (error) {
        logging::log_with_level(logging::LogLevel::Warn, "desktop-app", "knowledge.preview.legacy_cache_remove_failed",
                                str_cat("Failed to remove the retired knowledge preview cache: ", error.message()));
        return;
    }
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", "knowledge.preview.legacy_cache_removed",
                            "Removed the retired on-disk knowledge preview cache");
}

} // namespace startup_housekeeping
