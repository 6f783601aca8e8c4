// The hold an inspection keeps on its template's maintenance marker path, so that no maintenance of the template
// begins while the copy is read.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace template_package_broker::recovery {

using InspectionHold = std::shared_ptr<void const>;

// The hold, released when the last copy goes; "template.package.maintenance_active" while a maintenance (or
// another inspection) of the template holds the path.
[[nodiscard]] std::expected<InspectionHold, std::string> reserve_for_inspection(std::filesystem::path const& marker);

} // namespace template_package_broker::recovery
