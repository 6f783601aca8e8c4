/*
 * Refuses work on a template directory while a maintenance marker lies beside it, and reads only
 * the marker's existence, never its content.
 */
#include "template_package_broker/native_maintenance_guard.h"

#include "platform/file_system.h"
#include "support/utf8.h"
#include "template_package_broker/package_errors.h"

namespace template_package_broker {

std::expected<void, std::string> ensure_no_native_maintenance(std::filesystem::path const& template_dir)
{
    auto const parent = template_dir.parent_path();
    auto const name = template_dir.filename().native();
    if (parent.empty() || name.empty() || !utf8::is_valid(name))
        return std::unexpected(std::string(PATH_INVALID));
    // For "root/abc" the marker is "root/.abc.maintenance.json".
    auto const marker = file_system::entry_kind(parent / ("." + name + ".maintenance.json"));
    // Only a proven absence passes; a failed lookup is refused like a present marker.
    if (marker && *marker == file_system::EntryKind::Missing)
        return {};
    return std::unexpected(std::string(MAINTENANCE_RECOVERY_REQUIRED));
}

} // namespace template_package_broker
