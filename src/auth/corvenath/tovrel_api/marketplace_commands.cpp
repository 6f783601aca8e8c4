// The bodies of the template upload operations, the template JSON proxy and capabilities, connector publication,
// member usage periods, the enterprise connector package and the template dependency manifest. Each takes its
// arguments as the dispatcher read them and hands them on untrimmed: the operations check them.
#include "auth/corvenath/tovrel_api/commands.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "auth/corvenath/command_arguments.h"
#include "auth/corvenath/tovrel_api/connector_publication.h"
#include "auth/corvenath/tovrel_api/enterprise_connector_package.h"
#include "auth/corvenath/tovrel_api/json_proxies.h"
#include "auth/corvenath/tovrel_api/json_request_arguments.h"
#include "auth/corvenath/tovrel_api/member_usage_periods.h"
#include "auth/corvenath/tovrel_api/template_capabilities.h"
#include "auth/corvenath/tovrel_api/template_dependency_manifest.h"
#include "auth/corvenath/tovrel_api/template_package_install.h"
#include "auth/corvenath/tovrel_api/template_upload_operations.h"
#include "gateway/file_selection_broker/publish_ref_registry.h"
#include "core/context/path_variables.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/runtime.h"

#include <array>

namespace auth_corvenath {

namespace {

// Turns the outcome of an operation that answers Json into a command result, for the bodies whose
// success needs no further work. The error text is moved into command_failure, so the operation's
// own wording is what gets reported.
CommandResult marketplace_answer(std::expected<Json, std::string> result)
{
    if (!result)
        return command_failure(std::move(result.error()));
    return std::move(*result);
}

// The operation is a compile-time argument, so begin, cancel and end each get their own body from
// one source. An Operation has to accept the cancellation registry and the operation id, and
// return something that tests false on failure and carries its text in error().
template <auto Operation>
CommandResult template_upload_operation_body(CommandContext& context)
{
    auto done = Operation(context.state<TemplateUploadCancellationRegistry>(), context.get<std::string>("operationId"));
    if (!done)
        return command_failure(std::move(done.error()));
    // Success has no value to report, so the answer is JSON null.
    return OrderedJson(nullptr);
}

CommandResult template_json_body(CommandContext& context)
{
    // json_request_of leaves timeout_ms unset, so the time budget is added here, before the
    // request is moved away.
    auto request = json_request_of(context);
    request.timeout_ms = context.get_optional<std::uint64_t>("timeoutMs");
    return marketplace_answer(corvenath_tovrel_template_json(std::move(request), tovrel_allow_list_rules()));
}

CommandResult template_capabilities_body(CommandContext&) { return corvenath_tovrel_template_capabilities(); }

// Reads the fields that publishing and updating have in common. The result is not complete by
// itself: connector_publish_body must still add the space, and connector_update_body the resource,
// its base version, its expected revision and the change log.
ConnectorPublication publication_of(CommandContext& context)
{
    return ConnectorPublication{
        .base = base_of(context),
        .token = context.get<std::string>("token"),
        .headers = headers_of(context),
        .export_file_ref = context.get<std::string>("exportFileRef"),
        .title = context.get<std::string>("title"),
        .summary = optional_text(context, "summary"),
        .execution_id = execution_id_of(context),
    };
}

CommandResult connector_publish_body(CommandContext& context)
{
    auto publication = publication_of(context);
    publication.space_id = context.get<std::string>("spaceId");
    return marketplace_answer(corvenath_tovrel_connector_publish_from_export_ref(
        std::move(publication), file_selection_broker::issued_package_publish_ref_registry(), tovrel_allow_list_rules()));
}

// Targets an existing resource instead of a space, so space_id is not set; the base version and
// the expected revision carry the state the caller expects. Of the fields added here only the
// change log is optional.
CommandResult connector_update_body(CommandContext& context)
{
    auto publication = publication_of(context);
    publication.resource_id = context.get<std::string>("resourceId");
    publication.base_live_version_id = context.get<std::string>("baseLiveVersionId");
    publication.expected_resource_revision = context.get<std::int64_t>("expectedResourceRevision");
    publication.change_log = optional_text(context, "changeLog");
    return marketplace_answer(corvenath_tovrel_connector_update_from_export_ref(
        std::move(publication), file_selection_broker::issued_package_publish_ref_registry(), tovrel_allow_list_rules()));
}

// This answer is OrderedJson, so it does not pass through marketplace_answer, which takes Json;
// the order of the reply's members is kept. The default limit may be absent, and the query also
// drops one of 0 or below.
CommandResult member_usage_periods_body(CommandContext& context)
{
    auto answer = corvenath_tovrel_member_usage_periods(MemberUsagePeriodsQuery{
        .base = base_of(context),
        .token = context.get<std::string>("token"),
        .company_id = context.get<std::string>("companyId"),
        .member_id = context.get<std::string>("memberId"),
        .default_monthly_limit = context.get_optional<std::int64_t>("defaultMonthlyLimit"),
        .execution_id = execution_id_of(context),
    });
    if (!answer)
        return command_failure(std::move(answer.error()));
    return std::move(*answer);
}

CommandResult enterprise_connector_package_body(CommandContext& context)
{
    // The delay starts from 600,000 ms, which is ten minutes, but what counts is the value
    // wait_limit returns for it. The install body passes its control reply limit through the same
    // call.
    EnterprisePackagePlace const place{
        .gateway = context.state<gateway_runtime::GatewayRuntimeState>(),
        .runtime = context.runtime(),
        .cleanup_delay = context.wait_limit(std::chrono::milliseconds(600'000)),
    };
    auto selection = corvenath_tovrel_enterprise_connector_package(place, EnterpriseConnectorPackageRequest{
        .base = base_of(context),
        .token = context.get<std::string>("token"),
        .path = context.get<std::string>("path"),
        .headers = headers_of(context),
        .expected_digest = context.get<std::string>("expectedDigest"),
        .file_name = context.get<std::string>("fileName"),
        .resource_id = context.get<std::string>("resourceId"),
        .release_ref = context.get<std::string>("releaseRef"),
        .installed_version_no = context.get_optional<std::uint64_t>("installedVersionNo"),
        .execution_id = execution_id_of(context),
    });
    if (!selection)
        return command_failure(std::move(selection.error()));
    return file_selection_broker::to_ordered_json(*selection);
}

CommandResult template_dependency_manifest_body(CommandContext& context)
{
    // Two digests are expected: the SHA-256 goes with the download, the manifest digest as a
    // separate argument. Designated initializers must follow the member order of
    // TemplatePackageDownload, so a change of that order has to be repeated here.
    return marketplace_answer(corvenath_tovrel_template_dependency_manifest(
        context.runtime(),
        TemplatePackageDownload{
            .token = context.get<std::string>("token"),
            .path = context.get<std::string>("path"),
            .expected_sha256 = context.get<std::string>("expectedSha256"),
            .base = base_of(context),
            .execution_id = execution_id_of(context),
            .headers = headers_of(context),
        },
        context.get<std::string>("expectedDependencyManifestDigest")));
}

// Pairs of [path, SHA-256]; anything else is refused before any work.
std::optional<std::vector<template_package_broker::ExpectedInstallFile>> expected_install_files(Json const& list)
{
    // An empty list and a refusal are different results: null gives an engaged optional holding no
    // files, a malformed pair gives nullopt. The caller must test the optional, not the size of
    // the list.
    std::vector<template_package_broker::ExpectedInstallFile> files;
    if (list.is_null())
        return files;
    for (auto const& pair : list) {
        // The tests run left to right, so the elements are indexed only once the pair is known to
        // be an array of two. One bad entry drops the whole list: [["a","x"],["b"]] is refused
        // although its first pair is well formed.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return std::nullopt;
        files.push_back({ pair[0].get<std::string>(), pair[1].get<std::string>() });
    }
    return files;
}

CommandResult template_package_install_body(CommandContext& context)
{
    // Checked first, so that a malformed list ends the command before the port is built or the
    // install starts.
    auto expected_files = expected_install_files(context.value("expectedDependencies"));
    if (!expected_files)
        return command_failure("template.package.path_invalid");
    // The port holds addresses, not copies, of the application, the gateway state and the timers.
    // They have to stay valid until the install returns, so they must come from the context and
    // its runtime, not from locals of this body.
    template_package_broker::MaintenancePort const port{
        .app = &context.app(),
        .control = template_package_broker::TemplateControlPort{
            .gateway = &context.state<gateway_runtime::GatewayRuntimeState>(),
            .timers = &context.runtime().timers(),
            .reply_limit = context.wait_limit(template_package_broker::TEMPLATE_CONTROL_REPLY_LIMIT),
        },
    };
    // The digests and the modification time pass through as the caller's expectations; nothing is
    // compared in this body. An absent allowConnectorConfirmation counts as false, so that
    // permission has to be given explicitly.
    auto result = corvenath_tovrel_template_package_install_v2(port, context.runtime(),
        app_context::system_path_variables().app_cache,
        TemplatePackageInstallRequest{
            .base = base_of(context),
            .token = context.get<std::string>("token"),
            .path = context.get<std::string>("path"),
            .target_template_id = context.get<std::string>("targetTemplateId"),
            .expected_sha256 = context.get<std::string>("expectedSha256"),
            .expected_package_digest = context.get<std::string>("expectedPackageDigest"),
            .expected_dependency_manifest_digest = context.get<std::string>("expectedDependencyManifestDigest"),
            .local_metadata = context.value("localMetadata"),
            .existing_file_path = optional_text(context, "existingFilePath"),
            .expected_template_markdown = optional_text(context, "expectedTemplateMarkdown"),
            .expected_dependencies = std::move(*expected_files),
            .expected_modified_at = context.get_optional<std::uint64_t>("expectedModifiedAt"),
            .expected_existing_tree_digest = optional_text(context, "expectedExistingTreeDigest"),
            .allow_connector_confirmation = context.get_optional<bool>("allowConnectorConfirmation").value_or(false),
            .headers = headers_of(context),
            .execution_id = execution_id_of(context),
        });
    if (!result)
        return command_failure(std::move(result.error()));
    return std::move(*result);
}

} // namespace

// Bodies that send requests or install packages run on the blocking pool, since they hold their
// thread until done. The upload operations and the capabilities set no run_on and get the default
// of CommandBinding; a new body that waits needs RunOn::BlockingPool too.
CommandBindings tovrel_marketplace_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "corvenath_tovrel_template_upload_begin",
                       .body = template_upload_operation_body<corvenath_tovrel_template_upload_begin>},
        CommandBinding{.name = "corvenath_tovrel_template_upload_cancel",
                       .body = template_upload_operation_body<corvenath_tovrel_template_upload_cancel>},
        CommandBinding{.name = "corvenath_tovrel_template_upload_end",
                       .body = template_upload_operation_body<corvenath_tovrel_template_upload_end>},
        CommandBinding{.name = "corvenath_tovrel_template_json", .body = template_json_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_capabilities", .body = template_capabilities_body},
        CommandBinding{.name = "corvenath_tovrel_connector_publish_from_export_ref", .body = connector_publish_body,
                       .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_connector_update_from_export_ref", .body = connector_update_body,
                       .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_member_usage_periods", .body = member_usage_periods_body,
                       .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_enterprise_connector_package", .body = enterprise_connector_package_body,
                       .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_dependency_manifest", .body = template_dependency_manifest_body,
                       .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_package_install_v2", .body = template_package_install_body,
                       .run_on = RunOn::BlockingPool},
    };
    return BINDINGS;
}

} // namespace auth_corvenath
