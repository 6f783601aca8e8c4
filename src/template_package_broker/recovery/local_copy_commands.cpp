/*
 * Binds three commands to the template code: inspecting a local copy, preparing a local one and
 * previewing a dependency. Each body reads its arguments from the CommandContext, builds the
 * verifiers or the environment it needs, and passes the outcome through local_copy_answer, which
 * makes an error string a command failure. The inspection also compares the signed-in binding
 * before and after its file work.
 */
#include "template_package_broker/recovery/local_copy_commands.h"

#include "core/bridge/command_context.h"
#include "root_support/template_attachment_guard.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/runtime.h"
#include "runtime/timer_service.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/template_binding.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/preview/dependency_preview.h"

#include <array>
#include <exception>

namespace template_package_broker {

// The root and both identity ids come from the current binding; the caller chooses only the
// template and whether authored work is admitted.
std::expected<OrderedJson, std::string> template_package_broker_inspect_local_copy(std::string_view template_id,
    bool allow_authored, ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier)
{
    auto const bound = current_template_binding();
    if (!bound)
        return std::unexpected(bound.error());
    std::expected<std::optional<recovery::ExistingLocalCopy>, std::string> copy = std::nullopt;
    // NB: The inspection stands for a blocking task of its own; whatever escapes it is that task failing.
    try {
        copy = recovery::inspect_copy_with_mode(bound->root, template_id, bound->identity.cloud_external_user_id,
            bound->identity.cloud_company_id, connector_verifier, skill_verifier, allow_authored);
    } catch (...) {
        return std::unexpected(std::string(INSTALL_CONFLICT));
    }
    // An error of the inspection is returned ahead of the binding check, so it wins if both apply.
    if (!copy)
        return std::unexpected(std::move(copy.error()));
    // The inspection can take a while, and the account or root may change meanwhile. Without this
    // second look the record of the earlier identity's folder could be returned to the new one.
    if (auto same = check_template_binding(bound->identity, bound->root, MAINTENANCE_RECOVERY_REQUIRED); !same)
        return std::unexpected(std::move(same.error()));
    // No such folder is a success and is answered with JSON null.
    if (!*copy)
        return OrderedJson(nullptr);
    return recovery::to_json(**copy);
}

namespace {

// The result holds pointers to state owned by the context and runtime, so it must not be kept
// beyond the command. The attachment authorization is not set here; prepare_local_v2_body adds its
// own.
LocalPrepareEnvironment local_command_environment(CommandContext& context)
{
    return { .app = context.app(),
        .broker = context.state<TemplatePackageBrokerState>(),
        .control = { &context.state<gateway_runtime::GatewayRuntimeState>(), &context.runtime().timers(),
            context.wait_limit(TEMPLATE_CONTROL_REPLY_LIMIT) },
        .verifiers = native_verifiers(context.app()) };
}

CommandResult local_copy_answer(std::expected<OrderedJson, std::string> answer)
{
    if (!answer)
        return command_failure(std::move(answer.error()));
    return std::move(*answer);
}

CommandResult inspect_local_copy_body(CommandContext& context)
{
    auto const verifiers = native_verifiers(context.app());
    return local_copy_answer(template_package_broker_inspect_local_copy(context.get<std::string>("templateId"),
        context.get<bool>("allowAuthored"), verifiers.connector, skill_verifier_with_proofs(verifiers.skill, nullptr)));
}

CommandResult prepare_local_v2_body(CommandContext& context)
{
    std::optional<Json> candidate;
    // A JSON null is turned into an empty optional, so the preparation sees either a real value or
    // nothing.
    if (!context.value("candidate").is_null())
        candidate = context.value("candidate");
    auto environment = local_command_environment(context);
    // The renderer's read grants decide which local files a candidate may take as attachments; a process without
    // that state grants nothing. Safe: the states outlive every command, and the environment lives for this call.
    environment.authorize_attachment = [&states = context.states()](std::string const& path) {
        return renderer_fs::authorize_template_attachment_read(states, path);
    };
    return local_copy_answer(template_package_broker_prepare_local_v2(environment,
        context.get_optional<std::string>("sourceTemplateId"),
        context.get_optional<std::string>("sourceTemplateInstanceId"), candidate));
}

// Optional arguments are handed on as empty optionals when not given; no defaults are chosen here.
CommandResult preview_dependency_body(CommandContext& context)
{
    return local_copy_answer(template_package_broker_preview_dependency(local_command_environment(context),
        context.get<std::string>("templateId"), context.get<std::string>("dependencyId"),
        context.get_optional<std::string>("packageDigest"), context.get_optional<std::string>("path"),
        context.get_optional<std::string>("entry"), context.get_optional<std::uint64_t>("offset")));
}

} // namespace

CommandBindings local_copy_command_bindings()
{
    // Static storage keeps the table alive after the function returns, so the result may refer to
    // it.
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_inspect_local_copy", .body = inspect_local_copy_body },
        CommandBinding { .name = "template_package_broker_prepare_local_v2", .body = prepare_local_v2_body },
        CommandBinding { .name = "template_package_broker_preview_dependency", .body = preview_dependency_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker
