#include "template_package_broker/publishing/snapshots.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "file_system/file_system.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/installed/portable_content.h"

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace template_package_broker {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> snapshot_error(std::string_view code) { return std::unexpected(std::string(code)); }

std::string snapshot_digest(std::string_view package_digest)
{
    while (package_digest.starts_with("sha256:"))
        package_digest.remove_prefix(7);
    return std::string(package_digest);
}

// One mutex per snapshot folder, so two snapshots of one package never share its staging folder at once. The
// registry lock is held only to find or make the folder's mutex.
using SnapshotFolderLocks = PoisonableMutex<std::map<std::string, std::shared_ptr<std::mutex>>>;

SnapshotFolderLocks& snapshot_folder_locks()
{
    static SnapshotFolderLocks LOCKS;
    return LOCKS;
}

std::expected<void, std::string> freeze_snapshot_tree(fs::path const& source, fs::path const& target)
{
    auto lock = snapshot_folder_locks().with_locked([&](auto& locks) {
        auto& slot = locks[target.string()];
        if (!slot)
            slot = std::make_shared<std::mutex>();
        return slot;
    });
    if (!lock)
        return snapshot_error(STAGE_FAILED);
    std::lock_guard const held(**lock);

    std::error_code error;
    if (fs::exists(target, error))
        return {};
    if (!target.has_parent_path())
        return snapshot_error(STAGE_FAILED);
    auto const parent = target.parent_path();
    if (!file_system::make_directories_durable(parent, S_IRWXU))
        return snapshot_error(STAGE_FAILED);
    auto const staging = parent / ("." + target.filename().string() + ".partial");
    (void)foundation::remove_tree(staging);
    if (auto copied = copy_tree(source, staging); !copied) {
        // A partial tree is never left to look like a snapshot, nor for the next attempt to trip over.
        (void)foundation::remove_tree(staging);
        return copied;
    }
    if (auto moved = file_system::rename_no_replace(staging, target); !moved) {
        (void)foundation::remove_tree(staging);
        if (fs::exists(target, error))
            return {};
        return std::unexpected(std::string(STAGE_FAILED) + ": " + moved.error().message());
    }
    return {};
}

} // namespace

std::expected<void, std::string> write_snapshot_descriptor(fs::path const& broker_folder, std::string_view name,
    std::string_view snapshot_id, std::string_view template_id, std::optional<std::string> const& template_version,
    ManagedTemplatePackage const& package)
{
    auto const managed = broker_folder / "managed";
    if (!file_system::make_directories_durable(managed, S_IRWXU))
        return snapshot_error(STAGE_FAILED);
    auto const final_path = managed / (std::string(name) + ".json");
    auto const partial = managed / ("." + std::string(name) + ".partial");
    OrderedJson descriptor { { "schema_version", 1 }, { "snapshot_id", snapshot_id }, { "template_id", template_id } };
    if (template_version)
        descriptor["template_version"] = *template_version;
    descriptor["package_digest"] = package.package_digest;
    descriptor["dependency_manifest_digest"] = package.dependency_manifest_digest;
    std::string text;
    try {
        text = descriptor.dump();
    } catch (nlohmann::json::exception const&) {
        return snapshot_error(STAGE_FAILED);
    }
    (void)file_system::remove_file(partial);
    auto file = file_system::create_new(partial, 0600);
    if (!file)
        return snapshot_error(STAGE_FAILED);
    if (!file_system::write_all(*file, text) || !file_system::sync_file(*file)
        || !file_system::rename_replace(partial, final_path)) {
        (void)file_system::remove_file(partial);
        return snapshot_error(STAGE_FAILED);
    }
    return {};
}

std::expected<ManagedTemplatePackage, std::string> copy_managed_snapshot(SnapshotPorts const& ports,
    TemplatePackageBrokerState& broker, std::string const& managed_package_ref, std::string const& snapshot_id,
    std::string const& template_id, std::optional<std::string> const& template_version)
{
    if (!valid_snapshot_id(snapshot_id) || !package::package_path::valid_template_directory_id(template_id))
        return snapshot_error(PATH_INVALID);
    auto found = broker.managed_packages.with_locked([&](auto& packages) -> std::optional<ManagedPackage> {
        auto const at = packages.find(managed_package_ref);
        if (at == packages.end())
            return std::nullopt;
        return at->second;
    });
    if (!found)
        return snapshot_error(STAGE_FAILED);
    if (!*found)
        return snapshot_error("template.package.ref_invalid");
    auto const entry = std::move(**found);
    auto const now = ports.now_ms ? ports.now_ms() : now_ms();
    if (now != 0 && entry.expires_at_ms < now)
        return snapshot_error("template.package.ref_expired");
    if (auto valid = validate_local_dependencies(entry.staged_dir, ports.connector_verifier, ports.skill_verifier); !valid)
        return std::unexpected(valid.error());
    if (auto live = foundation::execution_cancel::check(); !live)
        return std::unexpected(live.error());
    if (ports.broker_folder.empty())
        return snapshot_error(STAGE_FAILED);
    auto const target = ports.broker_folder / "snapshots" / snapshot_id / snapshot_digest(entry.package.package_digest);
    if (auto frozen = freeze_snapshot_tree(entry.staged_dir, target); !frozen)
        return std::unexpected(frozen.error());
    if (auto live = foundation::execution_cancel::check(); !live)
        return std::unexpected(live.error());
    auto record = entry.package;
    record.managed_package_ref = opaque_ref("mpr");
    if (auto written = write_snapshot_descriptor(ports.broker_folder, record.managed_package_ref, snapshot_id,
            template_id, template_version, record);
        !written)
        return std::unexpected(written.error());
    auto inserted = broker.managed_packages.with_locked([&](auto& packages) {
        packages[record.managed_package_ref] = ManagedPackage { .staged_dir = target,
            .package = record,
            .expires_at_ms = std::numeric_limits<std::uint64_t>::max() };
        return true;
    });
    if (!inserted)
        return snapshot_error(STAGE_FAILED);
    return record;
}

std::expected<ManagedTemplatePackage, std::string> template_package_broker_copy_snapshot(shell::AppHandle& app,
    std::string const& managed_package_ref, std::string const& snapshot_id, std::string const& template_id,
    std::optional<std::string> const& template_version, TemplatePackageBrokerState& broker)
{
    auto verifiers = native_verifiers(app);
    auto const home = broker_app_home_dir();
    SnapshotPorts const ports { .connector_verifier = std::move(verifiers.connector),
        .skill_verifier = skill_verifier_with_proofs(std::move(verifiers.skill), nullptr),
        .now_ms = [] { return now_ms(); },
        .broker_folder = home ? *home / "template-package-broker" : fs::path() };
    return copy_managed_snapshot(ports, broker, managed_package_ref, snapshot_id, template_id, template_version);
}

} // namespace template_package_broker

namespace template_package_broker {

namespace {

CommandResult copy_snapshot_body(CommandContext& context)
{
    auto copied = template_package_broker_copy_snapshot(context.app(), context.get<std::string>("managedPackageRef"),
        context.get<std::string>("snapshotId"), context.get<std::string>("templateId"),
        context.get_optional<std::string>("templateVersion"), context.state<TemplatePackageBrokerState>());
    if (!copied)
        return command_failure(std::move(copied.error()));
    return to_json(*copied);
}

} // namespace

CommandBindings snapshot_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_copy_snapshot", .body = copy_snapshot_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker
