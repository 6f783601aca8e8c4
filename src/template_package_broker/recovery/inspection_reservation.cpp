#include "template_package_broker/recovery/inspection_reservation.h"

#include "template_package_broker/maintenance/maintenance_guard.h"

namespace template_package_broker::recovery {

std::expected<InspectionHold, std::string> reserve_for_inspection(std::filesystem::path const& marker)
{
    // An inspection sends no settled event: nothing about the template changed when it ends.
    auto reservation = reserve_maintenance_with_notification(marker, std::nullopt);
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));
    return InspectionHold(std::move(*reservation));
}

} // namespace template_package_broker::recovery
