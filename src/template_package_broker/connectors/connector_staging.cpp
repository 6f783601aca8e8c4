/*
 * Prepares one connector of an installed template for configuration and answers a source reference
 * to its package. stage_connector_dependency records a baseline (root, identity, manifest bytes,
 * instance id), takes a verified snapshot of the dependency, has the Gateway accept it, then
 * registers and dispatches the reference. staging_recheck compares the live state with that
 * baseline after each of these long steps, so the order of steps and rechecks matters. Acceptance,
 * description and package are all read from the snapshot, which a timer keeps alive until the
 * reference has expired.
 */
#include "template_package_broker/connectors/connector_staging.h"

#include "core/bridge/command_context.h"
#include "gateway/file_selection_broker/package_selection.h"
#include "gateway/file_selection_broker/source_file_ref.h"
#include "gateway/file_selection_broker/source_ref_registry.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/command_dispatch.h"
#include "logging/log_writer.h"
#include "file_system/file_system_read.h"
#include "runtime/runtime.h"
#include "runtime/timer_service.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/connectors/connector_acceptance.h"
#include "template_package_broker/connectors/connector_description.h"
#include "template_package_broker/connectors/connector_verification.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/maintenance/maintenance_guard.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/template_binding.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/preview/connector_preview.h"

#include <array>
#include <iterator>
#include <memory>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace template_package_broker {

namespace {

using Identity = mcp_editable_config::TemplateMaintenanceIdentity;

std::unexpected<std::string> staging_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// NB: The record names the staging only by its preparation id: never a path, a reference or file bytes.
class StagingPhases {
public:
    explicit StagingPhases(std::string preparation_id)
        : m_preparation_id(std::move(preparation_id))
    {
    }
    void log(std::string_view phase) const
    {
        // Counted from construction, not from the previous phase: snapshot_verified at 120 and
        // acceptance_complete at 450 mean that the acceptance took about 330 ms.
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_start)
                                 .count();
        logging::log_with_level(logging::LogLevel::Info, "template-connector", "template.connector.prepare",
            "operation=" + m_preparation_id + " phase=" + std::string(phase) + " elapsedMs=" + std::to_string(elapsed));
    }

private:
    std::string m_preparation_id;
    // Steady clock, so that setting the system time during a staging cannot distort the durations.
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// The manifest as staging first reads it: links followed, a regular file of at most 1 MiB, or MANIFEST_INVALID.
std::expected<std::string, std::string> read_staging_manifest(fs::path const& path)
{
    auto bytes = file_system::read_regular_file_through_links(path, preview::connector_preview::MAX_DEPENDENCY_MANIFEST_BYTES);
    if (!bytes)
        return staging_error(MANIFEST_INVALID);
    return std::move(*bytes);
}

// The baseline of one staging, against which the rechecks compare. It is filled in steps: manifest
// and instance_id stay empty until they have been read, so staging_recheck may run only after
// that, whereas staging_identity_check needs just root and identity.
struct StagingStart {
    fs::path root;
    Identity identity;
    fs::path template_dir;
    std::string manifest;
    std::string instance_id;
    // Without a value the rechecks leave out the comparison of the whole tree.
    std::optional<std::string> expected_tree_digest;
};

// A moved root is reported as IDENTITY_CHANGED, the same as a change of account, while a root that
// cannot be determined keeps its own error.
std::expected<void, std::string> same_root(fs::path const& root)
{
    auto current = current_template_root();
    if (!current)
        return std::unexpected(std::move(current.error()));
    if (*current != root)
        return staging_error(IDENTITY_CHANGED);
    return {};
}

// Also given to the snapshot preparation as its identity check, which makes this the place where a
// cancelled execution stops the work. Cancellation is tested first, so it wins over a root or
// identity error.
std::expected<void, std::string> staging_identity_check(StagingStart const& start)
{
    if (auto live = foundation::execution_cancel::check(); !live)
        return live;
    if (auto same = same_root(start.root); !same)
        return same;
    auto current = mcp_editable_config::current_template_maintenance_identity();
    if (!current)
        return std::unexpected(std::move(current.error()));
    return validate_prepared_install_identity(start.identity, *current);
}

// Goes from who is asking to what is on disk: cancellation, root and identity, then manifest and
// instance, then the snapshot source, and last the tree digest. The first difference ends the
// staging with its own error.
std::expected<void, std::string> staging_recheck(StagingStart const& start, preview::connector_preview::ConfigurationSource const& source)
{
    if (auto same = staging_identity_check(start); !same)
        return same;
    if (auto same = assert_connector_configuration_snapshot(start.template_dir, start.instance_id, start.manifest); !same)
        return same;
    if (auto current = source.assert_current(); !current)
        return current;
    if (start.expected_tree_digest) {
        // Catches changes the manifest and instance comparison cannot see, such as an edited file
        // elsewhere in the template folder.
        auto const digest = installed_tree_digest(start.template_dir);
        if (!digest)
            return std::unexpected(digest.error());
        if (*digest != *start.expected_tree_digest)
            return staging_error(INSTALL_CONFLICT);
    }
    return {};
}

} // namespace

// Succeeds only while the folder still holds the same instance with the same manifest and no
// authoring transaction is reported. The transaction test comes first, so the files are not
// compared while they are being rewritten.
std::expected<void, std::string> assert_connector_configuration_snapshot(
    fs::path const& template_dir, std::string const& expected_instance_id, std::string const& expected_manifest)
{
    if (auto clear = ensure_no_authoring_transaction(template_dir); !clear)
        return clear;
    auto const path = template_dir / "template-dependencies.json";
    // Not through a link: the manifest beside the instance is the one staging wrote.
    auto const bytes = file_system::read_regular_file(path, preview::connector_preview::MAX_DEPENDENCY_MANIFEST_BYTES);
    if (!bytes)
        return staging_error(MANIFEST_INVALID);
    auto const instance = native_instance_id(template_dir);
    if (!instance)
        return std::unexpected(instance.error());
    // The manifest is compared byte for byte, not by meaning: a mere change of whitespace or key
    // order is a conflict too.
    if (*instance != expected_instance_id || *bytes != expected_manifest)
        return staging_error(INSTALL_CONFLICT);
    return {};
}

// Blocks on file work and Gateway exchanges. On success the answer is the selection as JSON plus
// "preparationId" and, when there is one, "templateDescription"; a failure after the reference was
// registered withdraws it again.
std::expected<Json, std::string> stage_connector_dependency(StagingEnvironment const& environment,
    std::string const& template_id, std::string const& dependency_id, bool allow_confirmation,
    std::optional<std::string> const& expected_tree_digest)
{
    // Both ids become path components below, so they are checked before any path is built from
    // them.
    if (!package::package_path::valid_template_directory_id(template_id) || !preview::connector_preview::is_connector_dependency_id(dependency_id))
        return staging_error(PATH_INVALID);
    // Root and identity come from one call, so that the baseline starts as a pair.
    auto bound = current_root_and_identity();
    if (!bound)
        return std::unexpected(std::move(bound.error()));
    StagingStart start { .root = bound->root, .identity = std::move(bound->identity),
        .template_dir = bound->root / template_id, .manifest = {}, .instance_id = {},
        .expected_tree_digest = expected_tree_digest };
    auto const preparation_id = opaque_ref("connector-config");
    StagingPhases const phases(preparation_id);
    phases.log("start");

    auto manifest = read_staging_manifest(start.template_dir / "template-dependencies.json");
    if (!manifest)
        return std::unexpected(std::move(manifest.error()));
    // The raw text is kept beside the parsed form because the rechecks compare bytes.
    start.manifest = std::move(*manifest);
    auto const parsed = read_dependency_manifest(start.manifest);
    if (!parsed)
        return staging_error(MANIFEST_INVALID);
    auto const entry = std::find_if(parsed->dependencies.begin(), parsed->dependencies.end(),
        [&](auto const& candidate) { return candidate.id == dependency_id; });
    // An entry that records no package digest is refused just like an unknown id.
    if (entry == parsed->dependencies.end() || !entry->package_digest)
        return staging_error(MANIFEST_INVALID);
    auto instance = native_instance_id(start.template_dir);
    if (!instance)
        return std::unexpected(std::move(instance.error()));
    start.instance_id = std::move(*instance);
    auto work = preview::connector_preview::work_folder();
    if (!work)
        return std::unexpected(std::move(work.error()));

    // A copy, which the default verifier below captures in turn, so that the callback does not
    // depend on the lifetime of the environment.
    auto const gateway = environment.gateway;
    ConnectorVerifier verifier = environment.verifier
        ? environment.verifier
        : ConnectorVerifier([gateway](fs::path const& package, std::string const& digest) {
              return verify_connector_through(gateway, package, digest);
          });
    // The identity check refers to `start`, which must therefore stay in place while the request
    // is in use. The default verifier asks the Gateway; one supplied by the environment replaces
    // it.
    preview::connector_preview::SnapshotRequest const request { .cache = environment.broker.connector_preview_cache,
        .template_dir = start.template_dir,
        .dependency_id = dependency_id,
        .identity = start.identity,
        .expected_digest = std::nullopt,
        .work_folder = *work,
        .verifier = std::move(verifier),
        .identity_check = [&start] { return staging_identity_check(start); },
        .clock = {} };
    auto prepared = preview::connector_preview::prepare_configuration(request);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    // On the heap so that ownership can pass to the timer callback at the end; until then, any
    // early return destroys the source.
    auto source = std::make_unique<preview::connector_preview::ConfigurationSource>(std::move(*prepared));
    phases.log("snapshot_verified");

    // Preparation takes time, so nothing is offered for acceptance until the template is known to
    // be unchanged.
    if (auto same = staging_recheck(start, *source); !same)
        return std::unexpected(std::move(same.error()));
    // Runs on the snapshot root and for this dependency alone, so what gets accepted is the copy
    // that was verified and not whatever the installed folder holds by now.
    if (auto accepted = accept_connectors_through(gateway, source->root(), allow_confirmation, dependency_id); !accepted)
        return std::unexpected(std::move(accepted.error()));
    phases.log("acceptance_complete");
    // The Gateway exchange may have been long; a template or account that changed during it must
    // not receive a reference.
    if (auto same = staging_recheck(start, *source); !same)
        return std::unexpected(std::move(same.error()));

    // Read before the reference is registered, so that a faulty description file needs no undoing.
    auto description = read_connector_description(source->root(), dependency_id);
    if (!description)
        return std::unexpected(std::move(description.error()));
    auto const package = source->root() / "dependencies" / dependency_id / "package.kelvo-connector";
    // One instant serves both the selection and its registration, so the two judge the expiry by
    // the same clock reading.
    auto const now = file_selection_broker::current_epoch_ms();
    auto selection = file_selection_broker::prepare_connector_package_selection(package, now);
    if (!selection)
        return std::unexpected(std::move(selection.error()));
    auto const& reference = selection->selection.source_file_ref;
    auto& registry = file_selection_broker::issued_source_ref_registry();
    // From here on the registry holds the reference, and each failing return below has to
    // unregister it; a new step that can fail must do the same.
    if (auto registered = registry.register_ref(reference, selection->expires_at, now); !registered)
        return std::unexpected(std::move(registered.error()));
    // A Gateway without state counts as a failed dispatch. Its empty error text is never seen,
    // since the branch below puts its own code in place of whichever error occurred.
    auto const dispatched = gateway.state ? gateway_runtime::dispatch_gateway_frame(*gateway.state, selection->frame)
                                          : std::expected<void, std::string>(std::unexpected(std::string()));
    if (!dispatched) {
        registry.unregister(reference);
        return staging_error("package.source_ref_dispatch_failed");
    }
    // The frame has been sent by now, so only the registry entry can be taken back here.
    if (auto same = staging_recheck(start, *source); !same) {
        registry.unregister(reference);
        return std::unexpected(std::move(same.error()));
    }
    Json answer = file_selection_broker::to_json(selection->selection);
    // The members added below need an object to go into.
    if (!answer.is_object()) {
        registry.unregister(reference);
        return staging_error(MANIFEST_INVALID);
    }
    // Tests presence, not content: an empty description is still sent, and only a missing file
    // leaves the key out.
    if (*description)
        answer["templateDescription"] = **description;
    answer["preparationId"] = preparation_id;
    phases.log("source_ref_ready");

    // Read again because time has passed since `now`. With an expiry of 10,000 and a current time
    // of 4,000 the life is 6,000 ms; at 12,000 the comparison gives 0 instead of a negative or
    // wrapped difference.
    auto const current = file_selection_broker::current_epoch_ms();
    auto const life = environment.reference_life_for_cleanup
        ? *environment.reference_life_for_cleanup
        : std::chrono::milliseconds(selection->expires_at > current ? selection->expires_at - current : 0);
    // The reference points at a package inside the snapshot, so the source must outlive this call.
    // The callback holds it for the remaining life plus the grace period and then lets go; shared
    // ownership keeps the callback copyable.
    std::shared_ptr<preview::connector_preview::ConfigurationSource> held(std::move(source));
    (void)environment.timers.schedule_after(life + environment.grace, [held]() mutable { held.reset(); });
    return answer;
}

namespace {

// The command passes true for the confirmation, so consents the Gateway asks for are committed
// without a further question, and passes no tree digest, so the rechecks rest on the manifest, the
// instance and the snapshot source. The empty verifier selects the Gateway's.
CommandResult stage_connector_dependency_body(CommandContext& context)
{
    StagingEnvironment const environment { .gateway = template_gateway(context.app()),
        .broker = context.state<TemplatePackageBrokerState>(),
        .timers = context.runtime().timers(),
        .verifier = {} };
    auto staged = stage_connector_dependency(environment, context.get<std::string>("templateId"),
        context.get<std::string>("dependencyId"), true, std::nullopt);
    if (!staged)
        return command_failure(std::move(staged.error()));
    return OrderedJson(std::move(*staged));
}

} // namespace

CommandBindings connector_staging_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_stage_connector_dependency",
            .body = stage_connector_dependency_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker
