/*
 * Runs a template package install as one straight sequence in which a failed step ends the run
 * with its error text, so later steps can rely on earlier ones. The admission check yields the
 * identity that the pipeline holds and compares again after the download, after the pre-flight and
 * once maintenance has begun. The archive stays in memory until the install task takes it over;
 * the pre-flight and the installer each see it as a staged path. Once maintenance has begun, the
 * guard carries the operation: a failed install step goes through settle_failed_install, a
 * successful one through the guard's finish.
 */
#include "auth/corvenath/tovrel_api/template_package_install.h"

#include "auth/corvenath/tovrel_api/request_rules.h"
#include "auth/corvenath/tovrel_api/template_archive_staging.h"
#include "auth/corvenath/tovrel_api/template_install_validation.h"
#include "auth/corvenath/tovrel_api/template_package_download.h"
#include "file_system/file_system.h"
#include "support/ascii.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/diagnostics/install_trace.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/maintenance/enterprise_install.h"
#include "template_package_broker/maintenance/maintenance_records.h"
#include "template_package_broker/package/managed_staging.h"
#include "template_package_broker/package/package_path.h"

#include <algorithm>

namespace template_package_broker {

namespace {

std::unexpected<std::string> admission_error(std::string_view code) { return std::unexpected(std::string(code)); }

// The installed copy's instance, or a fresh one for a template not installed yet.
std::expected<std::string, std::string> admission_instance_id(std::filesystem::path const& template_dir)
{
    // The error_code overload does not throw: a look that fails returns false and so takes the
    // same branch as a missing directory.
    std::error_code error;
    if (!std::filesystem::exists(template_dir, error))
        return opaque_ref("tinst");
    return native_instance_id(template_dir);
}

} // namespace

// Captures identity and root, asks the control port, then reads both again: the sign-in can change
// while the request runs, and the consent would then belong to another identity or tree. The local
// checks come first, so a bad identifier or a leftover marker costs no request.
std::expected<TemplateMaintenanceIdentity, std::string> check_template_install_admission(
    TemplateControlPort const& control, std::string_view target_template_id, std::string_view expected_user,
    std::string_view expected_company)
{
    // The identifier becomes a path element under the root further down, so it is checked before
    // any path is built from it.
    if (!package::package_path::valid_template_directory_id(target_template_id))
        return admission_error(PATH_INVALID);
    auto const identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return std::unexpected(identity.error());
    if (identity->cloud_external_user_id != expected_user || identity->cloud_company_id != expected_company)
        return admission_error(IDENTITY_CHANGED);
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    auto const marker = maintenance_marker_path(*root, target_template_id);
    if (!marker)
        return std::unexpected(marker.error());
    // A failed look counts as nothing there: the maintenance start looks again and refuses what it finds.
    if (auto const kind = file_system::entry_kind(*marker); kind && *kind != file_system::EntryKind::Missing)
        return admission_error(MAINTENANCE_RECOVERY_REQUIRED);
    // A template already on disk is asked about under its own instance. If that cannot be read,
    // the admission ends; it does not fall back to a fresh reference.
    auto const instance = admission_instance_id(*root / target_template_id);
    if (!instance)
        return std::unexpected(instance.error());
    // This operation reference serves the check alone and is not kept. The maintenance started
    // later is traced under the identifier in its guard's marker.
    Json params { { "operationId", opaque_ref("check") }, { "templateId", std::string(target_template_id) },
        { "templateInstanceId", *instance }, { "operation", "install" } };
    // Only the success of the request counts; the content of the reply is not read.
    if (auto checked = request_template_control(control, "template.maintenance.check", std::move(params)); !checked)
        return std::unexpected(checked.error());
    auto const again = mcp_editable_config::current_template_maintenance_identity();
    if (!again)
        return std::unexpected(again.error());
    // Compares the captured identity as a whole, not just the user and company tested above.
    if (*again != *identity)
        return admission_error(IDENTITY_CHANGED);
    auto const root_again = current_template_root();
    if (!root_again)
        return std::unexpected(root_again.error());
    // The marker and the instance were looked up under the first root, so the consent says nothing
    // about a different one.
    if (*root_again != *root)
        return admission_error(IDENTITY_CHANGED);
    return *identity;
}

} // namespace template_package_broker

namespace auth_corvenath {

namespace broker = template_package_broker;
using broker::diagnostics::InstallTrace;

namespace {

// Matched as a prefix because detail follows the colon; the other answerable errors are compared
// as whole texts.
std::string const CONNECTOR_ADMISSION_FAILED_PREFIX = "template.package.connector_admission_failed:";

// The archive digest as the download and the re-check both compare it: surrounding spaces dropped, lower case.
std::string normalised_sha256(std::string_view text)
{
    // For " AB12\r\n", first is 1 and last is 4, so substr(1, 4) keeps "AB12" and the result is
    // "ab12". Blank text has no first character and returns early, since substr at npos would
    // throw.
    auto const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n");
    return ascii::to_lower(text.substr(first, last - first + 1));
}

// Holds references only, so everything it names must outlive the run. The entry function ensures
// this by waiting for the pipeline to return.
struct InstallPipeline {
    broker::MaintenancePort const& port;
    runtime::Runtime& runtime;
    std::optional<std::string> const& app_cache;
    TemplatePackageInstallRequest const& request;
    InstallTrace& trace;
};

// After a failed install step: a refusal the user can answer is finished when the identity still holds; any
// other failure only when nothing was committed yet.
std::string settle_failed_install(broker::TemplateMaintenanceGuard const& guard,
    broker::TemplateControlPort const& control, std::string error)
{
    bool const answerable = error == broker::CANCELLED || error == broker::CONNECTOR_CONFIRMATION_REQUIRED
        || error.starts_with(CONNECTOR_ADMISSION_FAILED_PREFIX);
    if (answerable) {
        // An identity error or a failed finish replaces the refusal, so the caller hears about the
        // unfinished maintenance instead of being asked for an answer.
        if (auto current = guard.assert_current_identity(); !current)
            return current.error();
        if (auto finished = guard.finish(control); !finished)
            return finished.error();
        return error;
    }
    // A failed query and a plain "no" both skip the finish: the maintenance is ended only on a
    // positive answer that nothing was committed.
    auto const can_finish = guard.can_finish_before_commit();
    if (can_finish && *can_finish) {
        if (auto finished = guard.finish(control); !finished)
            return finished.error();
    }
    return error;
}

// Each stage is traced before its work starts, so after a failure the last stage traced is the one
// that stopped.
std::expected<OrderedJson, std::string> run_install_pipeline(InstallPipeline const& run)
{
    auto const& request = run.request;
    auto const expected_sha256 = normalised_sha256(request.expected_sha256);

    // native.validate_request (set by the command)
    auto record = TemplatePackageInstallRecheck::from_metadata(request.local_metadata, expected_sha256,
        request.expected_package_digest, request.expected_dependency_manifest_digest);
    if (!record)
        return std::unexpected(record.error());
    // Metadata that is not an object, such as the default null, gives end() and meets the same
    // refusal as an absent, non-text or empty author: there is no user to compare with.
    auto const author = request.local_metadata.is_object() ? request.local_metadata.find("authorUserId")
                                                           : request.local_metadata.end();
    if (author == request.local_metadata.end() || !author->is_string() || author->get_ref<std::string const&>().empty())
        return std::unexpected(std::string(broker::IDENTITY_CHANGED));
    std::string const expected_user = *author;
    // value() needs an object, which the author check has ensured by now.
    std::string const expected_company = request.local_metadata.value("enterpriseCompanyId", "");

    run.trace.stage("native.download_admission");
    auto const identity = broker::check_template_install_admission(
        run.port.control, request.target_template_id, expected_user, expected_company);
    if (!identity)
        return std::unexpected(identity.error());
    // Captures the identity by reference and is also handed to the pre-flight task, so `identity`
    // must stay in scope until that task returns.
    auto const same_identity = [&identity] { return broker::check_prepared_install_identity(*identity); };

    run.trace.stage("native.download_zip");
    auto archive = download_template_package_bytes(
        TemplatePackageDownload {
            .token = request.token,
            .path = request.path,
            .expected_sha256 = expected_sha256,
            .base = request.base,
            .execution_id = request.execution_id,
            .headers = request.headers,
        },
        tovrel_allow_list_rules());
    if (!archive)
        return std::unexpected(archive.error());
    // A switch found here costs only the bytes in memory: nothing is staged and no maintenance has
    // begun.
    if (auto same = same_identity(); !same)
        return std::unexpected(same.error());

    run.trace.stage("native.preflight_archive");
    // Done before maintenance begins, so a package refused here leaves no maintenance to end. The
    // archive is passed without a move because the install task needs the same bytes later.
    auto const preflight = run_template_preflight_task(
        run.app_cache, *archive, same_identity, [&](std::filesystem::path const& staged) {
            return broker::preflight_downloaded_v2_package(*run.port.app, staged, request.expected_package_digest,
                request.expected_dependency_manifest_digest, request.allow_connector_confirmation);
        });
    if (!preflight)
        return std::unexpected(preflight.error());
    if (auto same = same_identity(); !same)
        return std::unexpected(same.error());

    run.trace.stage("native.maintenance_begin");
    auto guard = broker::begin_template_maintenance(
        run.port, request.target_template_id, "install", expected_user, expected_company);
    if (!guard)
        return std::unexpected(guard.error());
    if (auto same = same_identity(); !same)
        return std::unexpected(same.error());
    // The operation identifier is known only now, from the marker of the maintenance just begun.
    // The size is read here because the bytes are moved away below.
    run.trace.operation(guard->marker.operation_id);
    run.trace.archive_bytes(archive->size());

    run.trace.stage("native.verify_and_install");
    // The task's callback can return only Json, so the typed record leaves through this variable,
    // captured by reference. The null Json the callback returns merely signals success.
    std::optional<broker::InstalledEnterpriseTemplatePackage> installed;
    auto const install_step = [&](std::filesystem::path const& staged,
                                  TemplateInstallRecheckCallback const& recheck) -> std::expected<Json, std::string> {
        broker::DownloadedPackageInstall const install {
            .archive = staged,
            .template_id = request.target_template_id,
            .expected_package_digest = request.expected_package_digest,
            .expected_dependency_manifest_digest = request.expected_dependency_manifest_digest,
            .local_metadata = request.local_metadata,
            .existing_file_path
            = request.existing_file_path ? std::optional<std::filesystem::path>(*request.existing_file_path) : std::nullopt,
            .expected_template_markdown = request.expected_template_markdown,
            .expected_dependencies = request.expected_dependencies,
            .expected_modified_at = request.expected_modified_at,
            .expected_existing_tree_digest = request.expected_existing_tree_digest,
            .allow_connector_confirmation = request.allow_connector_confirmation,
        };
        // The re-check is passed on, not called here, so that the installer can run it just ahead
        // of its commit.
        auto done = broker::install_downloaded_v2_package_with_metadata(
            broker::enterprise_install_ports(*run.port.app), install, *guard, recheck);
        if (!done)
            return std::unexpected(std::move(done.error()));
        installed = std::move(*done);
        return Json(nullptr);
    };
    // Under maintenance the guard's own identity check takes over from same_identity.
    auto const guard_check = [&guard] { return guard->assert_current_identity(); };
    auto const step = run_template_install_task(
        TemplateInstallTask {
            .runtime = run.runtime,
            .app_cache = run.app_cache,
            .archive_bytes = std::move(*archive),
            .record = *record,
            .request = TemplateRecheckRequest {
                .base = request.base,
                .token = request.token,
                .headers = request.headers,
                .execution_id = request.execution_id,
            },
            .assert_current_identity = guard_check,
        },
        install_step);
    // Whatever made the task fail, the guard settles it, and the text that comes back may be the
    // guard's own.
    if (!step)
        return std::unexpected(settle_failed_install(*guard, run.port.control, step.error()));
    // Success without a stored record leaves it unknown whether anything was committed, so the
    // maintenance is not finished and the caller is told to recover.
    if (!installed)
        return std::unexpected(std::string(broker::MAINTENANCE_RECOVERY_REQUIRED));

    run.trace.stage("native.maintenance_finish");
    // The install step has succeeded by now, so an error from here or from the finish concerns the
    // end of the maintenance, not the install.
    if (auto current = guard->assert_current_identity(); !current)
        return std::unexpected(current.error());
    if (auto finished = guard->finish(run.port.control); !finished)
        return std::unexpected(finished.error());
    // Comes after the finish, so it runs for completed installs only.
    broker::connectors::connector_checks::after_commit(
        *run.port.app, installed->template_id, installed->template_instance_id, guard->marker.operation_id);

    run.trace.stage("native.receipt_ready");
    return installed->to_json();
}

} // namespace

// Owns the request and the trace for the whole run. With the stages in a function of their own,
// each can return early while complete() still sees the returned result, record or error.
std::expected<OrderedJson, std::string> corvenath_tovrel_template_package_install_v2(
    broker::MaintenancePort const& port, runtime::Runtime& runtime, std::optional<std::string> const& app_cache,
    TemplatePackageInstallRequest request)
{
    InstallTrace trace(request.target_template_id, request.execution_id);
    trace.stage("native.validate_request");
    auto result = run_install_pipeline(InstallPipeline {
        .port = port, .runtime = runtime, .app_cache = app_cache, .request = request, .trace = trace });
    trace.complete(result);
    return result;
}

} // namespace auth_corvenath
