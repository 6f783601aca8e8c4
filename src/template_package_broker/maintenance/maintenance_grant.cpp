/*
 * Turns a Gateway reply into a grant record and a grant record back into ordered JSON.
 */
#include "template_package_broker/maintenance/maintenance_grant.h"

#include "support/strict_json.h"

#include <array>
#include <string_view>

namespace template_package_broker {

// The order matters: the first seven keys are the required texts, in the order of the struct's
// members. The reading loop and the positional construction both depend on it, so a new key must
// be placed with both in mind.
static constexpr std::array<std::string_view, 8> GRANT_KEYS = { "operationId", "templateId", "templateInstanceId",
    "operation", "identityKey", "maintenanceToken", "state", "rejectionCode" };

std::optional<MaintenanceGrant> read_maintenance_grant(Json const& value)
{
    auto record = strict_json::Record::open(value, GRANT_KEYS);
    if (!record)
        return std::nullopt;
    std::array<std::string, 7> texts;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        auto text = strict_json::required_field(*record, GRANT_KEYS[index], strict_json::read_text);
        if (!text)
            return std::nullopt;
        texts[index] = std::move(*text);
    }
    // Two levels of optional: the outer is empty when the field cannot be read, the inner when
    // there is no code.
    auto rejection = strict_json::nullable_field(*record, "rejectionCode", strict_json::read_text);
    if (!rejection)
        return std::nullopt;
    // Index 3 is "operation" in GRANT_KEYS. The state in texts[6] is not restricted here;
    // validate_maintenance_grant compares it.
    if (texts[3] != "install" && texts[3] != "delete")
        return std::nullopt;
    return MaintenanceGrant { std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
        std::move(texts[4]), std::move(texts[5]), std::move(texts[6]), std::move(*rejection) };
}

OrderedJson maintenance_grant_json(MaintenanceGrant const& grant)
{
    OrderedJson record { { "operationId", grant.operation_id }, { "templateId", grant.template_id },
        { "templateInstanceId", grant.template_instance_id }, { "operation", grant.operation },
        { "identityKey", grant.identity_key }, { "maintenanceToken", grant.maintenance_token },
        { "state", grant.state } };
    if (grant.rejection_code)
        record["rejectionCode"] = *grant.rejection_code;
    return record;
}

} // namespace template_package_broker
