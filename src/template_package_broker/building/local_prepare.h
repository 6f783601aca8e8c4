// Local preparation: an installed template, or the interface's unsaved authoring candidate, turned into a v2
// package checked the way a downloaded one is, with the Gateway taking part in the authoring validation
// ("template.authoring.validate"). The installed form stages the package as a managed package and answers its
// record; the candidate form answers the Gateway's digest reply completed with the package's counts.
// The signed-in identity and the template root are captured at the start and compared again after every Gateway
// reply and long file step ("template.package.identity_changed"). Each call works in a fresh folder below the
// home folder's "template-package-broker" ("local-prepare/local_<32 hex>" or
// "authoring-validation/candidate_<32 hex>") that is gone again when it returns.
// Blocking: the file work runs inline and the Gateway requests wait on the calling thread, so call it from a
// pool or blocking task (inside an execution's cancellation scope the file work honours it).
#pragma once

#include "support/json.h"
#include "template_package_broker/building/authoring_candidate.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/gateway_link/template_control.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

// The Gateway's connector package check: (package file, expected digest).
using NativeConnectorCheck = ConnectorVerifier;
// The Gateway's skill check: the builder's skill arguments and the digest the Gateway already holds, if any.
using NativeSkillCheck = std::function<std::expected<void, std::string>(std::filesystem::path const&,
    std::string const&, std::string const&, std::vector<std::string> const&, std::optional<std::string> const&)>;

struct NativeVerifiers {
    NativeConnectorCheck connector;
    NativeSkillCheck skill;
};

// verify_native_connector and verify_native_skill_with_digest bound to the application.
[[nodiscard]] NativeVerifiers native_verifiers(shell::AppHandle& app);

// The skill verifier the builder gets: the skill's known digest looked up by folder name, then the check.
[[nodiscard]] SkillVerifier skill_verifier_with_proofs(NativeSkillCheck check, SkillProofs const* proofs);

// What a preparation needs beside its arguments.
struct LocalPrepareEnvironment {
    shell::AppHandle& app;
    TemplatePackageBrokerState& broker;
    TemplateControlPort control;
    NativeVerifiers verifiers;
    // The interface's read grants for a candidate's attachment sources; without one every source is refused.
    AttachmentAuthorizer authorize_attachment = {};
    // Runs a long file step (building and staging the package) and returns when it is done; empty runs it inline.
    // A caller that waits for the Gateway on the task pool passes one that puts the step on the blocking pool.
    std::function<void(std::function<void()> const&)> run_file_work = {};
};

// The staged package of the installed template `template_id`, registered in the broker state.
[[nodiscard]] std::expected<ManagedTemplatePackage, std::string> prepare_local_template_source(
    LocalPrepareEnvironment const& environment, std::string template_id);

// The command: the candidate form with `candidate`, else the installed form (its record as JSON);
// "template.package.ref_invalid" without either.
[[nodiscard]] std::expected<OrderedJson, std::string> template_package_broker_prepare_local_v2(
    LocalPrepareEnvironment const& environment, std::optional<std::string> const& source_template_id,
    std::optional<std::string> const& source_template_instance_id, std::optional<Json> const& candidate);

// Writes the candidate's template tree into "candidate" of the held `operation_folder` (authoring_candidate.h).
// An attachment source is read only where `authorize` grants it; with no authoriser every one gets
// "template.package.attachment_access_denied".
[[nodiscard]] std::expected<void, std::string> assemble_template_candidate(
    AttachmentAuthorizer const& authorize, file_system::HeldFolder const& operation_folder, Json const& candidate);

} // namespace template_package_broker
