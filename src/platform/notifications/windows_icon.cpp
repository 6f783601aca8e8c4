/*
 * Puts the product's notification icon on disk, since the desktop entry refers to it by path. The
 * first PNG in the bundle's icon list selects one of two embedded images, which is written to the
 * cache folder under a name made from its hash. A file that already holds the same bytes is
 * reused.
 */
#include "platform/notifications/windows_icon.h"

#include "file_system/file_system.h"
#include "file_system/file_system_read.h"

#include "core/context/app_config.h"
#include "core/context/path_variables.h"
#include "support/ascii.h"
#include "file_system/atomic_file.h"
#include "support/sha256.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>

namespace notifications::windows_icon {

extern unsigned char const PERSONAL_ICON_PNG[];
extern std::size_t const PERSONAL_ICON_PNG_SIZE;
extern unsigned char const ENTERPRISE_ICON_PNG[];
extern std::size_t const ENTERPRISE_ICON_PNG_SIZE;

std::span<unsigned char const> personal_icon_png() { return { PERSONAL_ICON_PNG, PERSONAL_ICON_PNG_SIZE }; }
std::span<unsigned char const> enterprise_icon_png() { return { ENTERPRISE_ICON_PNG, ENTERPRISE_ICON_PNG_SIZE }; }

static bool ends_in_png(std::string const& entry)
{
    // Without this guard the offset `size() - 4` would wrap around for shorter names.
    if (entry.size() < 4)
        return false;
    return ascii::to_lower(std::string_view(entry).substr(entry.size() - 4)) == ".png";
}

static std::expected<std::span<unsigned char const>, std::string> chosen_icon(std::vector<std::string> const& icons)
{
    // Only the first PNG counts: if its name is not an embedded one, the call fails even when a
    // later entry would match.
    auto first_png = std::find_if(icons.begin(), icons.end(), ends_in_png);
    if (first_png == icons.end())
        return std::unexpected(std::string("Windows notification product PNG is not configured"));
    // Accepts both separators, so "icons/personal-icon.png" and "icons\personal-icon.png" give the
    // same name.
    auto const slash = first_png->find_last_of("/\\");
    std::string const name = slash == std::string::npos ? *first_png : first_png->substr(slash + 1);
    if (name == "enterprise-icon.png")
        return enterprise_icon_png();
    if (name == "personal-icon.png")
        return personal_icon_png();
    return std::unexpected(std::string("Windows notification product PNG is not embedded"));
}

static bool file_holds(std::filesystem::path const& path, std::span<unsigned char const> bytes)
{
    // A file longer than the icon cannot hold it, so no more than the icon is read.
    auto const content = file_system::read_regular_file(path, bytes.size());
    if (!content)
        return false;
    // Comparing with both end iterators makes a shorter file unequal. The cast matters where char
    // is signed: the byte 0x89 that opens a PNG would be -119 against 137.
    return std::equal(content->begin(), content->end(), bytes.begin(), bytes.end(),
                                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

std::expected<std::filesystem::path, std::string> prepare(std::filesystem::path const& cache_folder,
                                                          std::vector<std::string> const& bundle_icons)
{
    auto icon = chosen_icon(bundle_icons);
    if (!icon)
        return std::unexpected(std::move(icon.error()));
    auto const folder = cache_folder / "notification-icons";
    // Different image bytes give a different path, so a new icon does not overwrite the old one.
    auto const path = folder / ("app-" + sha256::sha256_hex(*icon) + ".png");
    if (auto made = file_system::make_directories_durable(folder, S_IRWXU); !made)
        return std::unexpected(made.error().message());
    // The name alone is not trusted: a truncated or altered file fails this check and is written
    // again.
    if (file_holds(path, *icon))
        return path;
    // Written atomically so that a reader of the path does not meet a half-written image.
    auto written = atomic_file::write_file_atomically(path, *icon, atomic_file::PRIVATE_FILE_MODE);
    if (!written)
        return std::unexpected(system_error_text(written.error().error_number));
    return path;
}

} // namespace notifications::windows_icon

namespace notifications {

std::expected<std::string, std::string> prepare_windows_notification_icon_path()
{
    auto const folders = app_context::system_path_variables();
    if (!folders.app_cache)
        return std::unexpected(std::string("the application cache folder is not available"));
    auto config = app_context::generated_config();
    if (!config)
        return std::unexpected(std::move(config.error()));
    auto path = windows_icon::prepare(*folders.app_cache, config->bundle.icon);
    if (!path)
        return std::unexpected(std::move(path.error()));
    return path->string();
}

} // namespace notifications
