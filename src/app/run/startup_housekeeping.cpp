#include "app/run/startup_housekeeping.h"

#include "logging/log_writer.h"
#include "logging/stderr_line.h"
#include "support/str_cat.h"

#include <cerrno>
#include <system_error>

namespace startup_housekeeping {

namespace fs = std::filesystem;

void announce_frontend_build(std::string_view nonce)
{
    logging::write_stderr_line(str_cat("[desktop-webview] embedded frontend build nonce=", nonce));
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", "webview.frontend_build_nonce",
                            str_cat("Embedded frontend build nonce=", nonce));
}

// Where the retired cache sat below the application home.
static fs::path const RETIRED_CACHE_FOLDER = fs::path("data") / "v1";
static std::string const RETIRED_CACHE_NAME = "knowledge-preview-cache";

fs::path retired_preview_cache(fs::path const& app_home) { return app_home / RETIRED_CACHE_FOLDER / RETIRED_CACHE_NAME; }

// The cache is removed relative to its folder held from the app home, so a folder on the way swapped for a link
// never points the removal at other files.
static std::expected<bool, SystemError> remove_cache_in(file_system::HeldFolder const& app_home)
{
    auto const folder = app_home.folder_below(RETIRED_CACHE_FOLDER);
    if (!folder && folder.error().error_number == ENOENT)
        return false;
    if (!folder)
        return std::unexpected(folder.error());
    auto const info = folder->entry_info(RETIRED_CACHE_NAME);
    if (!info)
        return std::unexpected(info.error());
    if (info->kind == file_system::EntryKind::Missing)
        return false;
    if (auto removed = folder->remove_tree(RETIRED_CACHE_NAME); !removed)
        return std::unexpected(removed.error());
    return true;
}

void remove_retired_preview_cache(std::optional<file_system::HeldFolder> const& app_home)
{
    if (!app_home)
        return;
    auto const removed = remove_cache_in(*app_home);
    if (!removed) {
        logging::log_with_level(logging::LogLevel::Warn, "desktop-app", "knowledge.preview.legacy_cache_remove_failed",
                                str_cat("Failed to remove the retired knowledge preview cache: ",
                                        std::system_category().message(removed.error().error_number)));
        return;
    }
    if (!*removed)
        return;
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", "knowledge.preview.legacy_cache_removed",
                            "Removed the retired on-disk knowledge preview cache");
}

} // namespace startup_housekeeping
