// The hold an inspection keeps on its template's maintenance marker path, so that no maintenance of the template
// begins while the copy is read. The process-wide maintenance reservations are not in this tree yet; until they
// are, the hold is an empty token that always succeeds, and the leftover-marker check alone refuses a template
// under maintenance.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace template_package_broker::recovery {

using InspectionHold = std::shared_ptr<void const>;

// The hold, released when the last copy goes; "template.package.maintenance_active" once reservations refuse.
[[nodiscard]] std::expected<InspectionHold, std::string> reserve_for_inspection(std::filesystem::path const& marker);

} // namespace template_package_broker::recovery
