// The interface commands over local templates: the inspection of a local copy
// (template_package_broker_inspect_local_copy), local preparation (template_package_broker_prepare_local_v2) and
// the dependency preview (template_package_broker_preview_dependency). The inspection and the preview run on
// the blocking pool, the preparation on its command task; all three wait for the Gateway where they ask it.
#pragma once

#include "core/bridge/command_binding.h"
#include "support/json.h"
#include "template_package_broker/recovery/local_copy.h"

#include <expected>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

// The record as JSON, null for a missing folder; "template.package.maintenance_recovery_required" when the
// identity or the template root changed while the inspection ran, "template.package.install_conflict" when the
// inspection itself failed to run.
[[nodiscard]] std::expected<OrderedJson, std::string> template_package_broker_inspect_local_copy(
    std::string_view template_id, bool allow_authored, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier);

[[nodiscard]] CommandBindings local_copy_command_bindings();

} // namespace template_package_broker
