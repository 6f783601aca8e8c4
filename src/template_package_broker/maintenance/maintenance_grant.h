// The Gateway's grant of one maintenance operation on a template: what "template.maintenance.begin" and
// "template.maintenance.finish" answer, stored in the maintenance marker. Read strictly, written in a fixed key
// order, compared field by field. `identity_key` and `maintenance_token` are the Gateway's opaque secrets: they are
// stored, compared and sent back, never logged or shown. Pure; any thread.
#pragma once

#include "support/json.h"

#include <optional>
#include <string>

namespace template_package_broker {

struct MaintenanceGrant {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation; // "install" or "delete"
    std::string identity_key;
    std::string maintenance_token;
    std::string state; // the backend acts on "active" and "finished"
    std::optional<std::string> rejection_code;

    bool operator==(MaintenanceGrant const&) const = default;
};

// Nothing when the value is not a grant: not an object, a key not in the record or given twice (the strict reader
// refuses those), a value of another type, a required key missing, or an `operation` other than the two. A null
// `rejectionCode` reads as absent. Callers turn nothing into their own error.
[[nodiscard]] std::optional<MaintenanceGrant> read_maintenance_grant(Json const& value);

// {"operationId","templateId","templateInstanceId","operation","identityKey","maintenanceToken","state"
// [,"rejectionCode"]} in that order; `rejectionCode` only when present.
[[nodiscard]] OrderedJson maintenance_grant_json(MaintenanceGrant const& grant);

} // namespace template_package_broker
