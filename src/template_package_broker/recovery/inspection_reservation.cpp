#include "template_package_broker/recovery/inspection_reservation.h"

namespace template_package_broker::recovery {

std::expected<InspectionHold, std::string> reserve_for_inspection(std::filesystem::path const&)
{
    return InspectionHold();
}

} // namespace template_package_broker::recovery
