/*
 * Freezes an already staged managed package under a snapshot identifier and registers the frozen
 * tree as a further managed package. A request goes from the command body, through a wrapper that
 * gathers verifiers, clock and app home, into copy_managed_snapshot. That function looks the
 * source up, checks it, has the tree copied, writes the descriptor and registers the result last,
 * so a reference is handed out only when tree and descriptor are both in place. The broker's
 * package map is shared state, locked just for the lookup and the insert, while the file work
 * between them is serialised per target folder.
 */
#include "template_package_broker/publishing/snapshots.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "logging/held_app_home.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/installed/portable_content.h"

#include <array>
#include <limits>
#include <memory>
#include <mutex>

namespace template_package_broker {

namespace fs = std::filesystem;

namespace {

// The broker's folder in the app home.
constexpr char const BROKER_FOLDER[] = "template-package-broker";

std::unexpected<std::string> snapshot_error(std::string_view code) { return std::unexpected(std::string(code)); }

std::string snapshot_digest(std::string_view package_digest)
{
    // The loop strips repeated prefixes too: "sha256:sha256:ab12" and "sha256:ab12" both give
    // "ab12", and a digest without the prefix passes unchanged. The 7 is the length of "sha256:".
    while (package_digest.starts_with("sha256:"))
        package_digest.remove_prefix(7);
    return std::string(package_digest);
}

// One mutex per snapshot folder, so two snapshots of one package never share its staging folder at once. The
// registry lock is held only to find or make the folder's mutex.
using SnapshotFolderLocks = PoisonableMutex<std::map<std::string, std::shared_ptr<std::mutex>>>;

SnapshotFolderLocks& snapshot_folder_locks()
{
    // Entries are not erased here, so later callers for a folder find the same mutex as earlier
    // ones.
    static SnapshotFolderLocks LOCKS;
    return LOCKS;
}

// The tree is copied into a staging sibling and moved into place, each step in the snapshot's parent folder held
// from the app home, so a folder on the way swapped for a link never takes the copy, the removal or the move
// elsewhere.
std::expected<void, std::string> freeze_snapshot_tree(
    fs::path const& source, file_system::HeldFolder const& broker_folder, std::string const& snapshot_id, std::string const& name)
{
    auto const target = broker_folder.path_of("snapshots") / snapshot_id / name;
    auto lock = snapshot_folder_locks().with_locked([&](auto& locks) {
        // The key is the full target path, so different packages under one snapshot identifier
        // don't wait for each other. A new key starts as a null pointer and is filled at once;
        // returning the shared pointer lets the registry lock go before the folder's mutex is
        // taken.
        auto& slot = locks[target.string()];
        if (!slot)
            slot = std::make_shared<std::mutex>();
        return slot;
    });
    if (!lock)
        return snapshot_error(STAGE_FAILED);
    // Held until return, so the existence check, the clearing of old staging, the copy and the
    // rename act as one unit for callers in this process.
    std::lock_guard const held(**lock);

    auto const parent = broker_folder.folder_below(fs::path("snapshots") / snapshot_id, file_system::MissingFolders::Create);
    if (!parent || !broker_folder.sync())
        return snapshot_error(STAGE_FAILED);
    // An entry of whatever kind counts as standing. A failed query counts as not standing, which
    // stays harmless because the final rename refuses to replace.
    auto const stands = [&] {
        auto const info = parent->entry_info(name);
        return info && info->kind != file_system::EntryKind::Missing;
    };
    // The name is derived from the package digest, so an existing entry is taken as the same
    // content and the source is not read again.
    if (stands())
        return {};
    // The staging name is fixed, so a folder left by an interrupted run would be met again; it is
    // cleared first. The result is ignored because usually there is nothing to remove.
    auto const staging = "." + name + ".partial";
    (void)parent->remove_tree(staging);
    auto const staged = parent->make_folder(staging, 0700);
    if (!staged)
        return snapshot_error(STAGE_FAILED);
    if (auto copied = copy_tree_into(source, *staged); !copied) {
        // A partial tree is never left to look like a snapshot, nor for the next attempt to trip over.
        (void)parent->remove_tree(staging);
        return copied;
    }
    // Replace::Never matters because the mutex covers one process only: a target made meanwhile by
    // another is kept. In that case our staging copy is dropped and the call still succeeds, since
    // the snapshot now stands.
    if (auto moved = parent->rename(staging, *parent, name, file_system::Replace::Never); !moved) {
        (void)parent->remove_tree(staging);
        if (stands())
            return {};
        return std::unexpected(std::string(STAGE_FAILED) + ": " + moved.error().message());
    }
    return {};
}

} // namespace

std::expected<void, std::string> write_snapshot_descriptor(file_system::HeldFolder const& broker_folder,
    std::string_view name, std::string_view snapshot_id, std::string_view template_id,
    std::optional<std::string> const& template_version, ManagedTemplatePackage const& package)
{
    auto const managed = broker_folder.folder_below("managed", file_system::MissingFolders::Create);
    if (!managed || !broker_folder.sync())
        return snapshot_error(STAGE_FAILED);
    auto const final_name = std::string(name) + ".json";
    auto const partial = "." + std::string(name) + ".partial";
    OrderedJson descriptor { { "schema_version", 1 }, { "snapshot_id", snapshot_id }, { "template_id", template_id } };
    // Without a version the key is left out, not written as null.
    if (template_version)
        descriptor["template_version"] = *template_version;
    descriptor["package_digest"] = package.package_digest;
    descriptor["dependency_manifest_digest"] = package.dependency_manifest_digest;
    std::string text;
    // dump throws when a string is not valid UTF-8, which caller-supplied text could be; that
    // becomes an ordinary error before a file is made.
    try {
        text = descriptor.dump();
    } catch (nlohmann::json::exception const&) {
        return snapshot_error(STAGE_FAILED);
    }
    (void)managed->remove_file(partial);
    auto file = managed->create_file(partial, 0600);
    if (!file)
        return snapshot_error(STAGE_FAILED);
    // The order is what protects readers: the text is written and flushed under the partial name
    // before the rename shows it under the final one. The first step that fails skips the rest,
    // and the partial file is removed.
    if (!file_system::write_all(*file, text) || !file_system::sync_file(*file)
        || !managed->rename(partial, *managed, final_name, file_system::Replace::Existing)) {
        (void)managed->remove_file(partial);
        return snapshot_error(STAGE_FAILED);
    }
    return {};
}

std::expected<ManagedTemplatePackage, std::string> copy_managed_snapshot(SnapshotPorts const& ports,
    TemplatePackageBrokerState& broker, std::string const& managed_package_ref, std::string const& snapshot_id,
    std::string const& template_id, std::optional<std::string> const& template_version)
{
    // Checked before anything else because the snapshot identifier becomes a folder name below;
    // the template identifier only goes into the descriptor.
    if (!valid_snapshot_id(snapshot_id) || !package::package_path::valid_template_directory_id(template_id))
        return snapshot_error(PATH_INVALID);
    // Two layers come back: the outer one is empty when the lock could not be used, the inner one
    // when the reference is unknown. The entry is copied out so no lock is held during the slow
    // file work.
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
    // The limit itself still counts as valid: with an expiry of 1000, a clock of 1000 passes and
    // 1001 is refused. A clock reading 0 skips the check.
    if (now != 0 && entry.expires_at_ms < now)
        return snapshot_error("template.package.ref_expired");
    if (auto valid = validate_local_dependencies(entry.staged_dir, ports.connector_verifier, ports.skill_verifier); !valid)
        return std::unexpected(valid.error());
    // Last chance to cancel before folders are created.
    if (auto live = foundation::execution_cancel::check(); !live)
        return std::unexpected(live.error());
    if (!ports.app_home)
        return snapshot_error(STAGE_FAILED);
    auto const broker_folder = ports.app_home->folder_below(BROKER_FOLDER, file_system::MissingFolders::Create);
    if (!broker_folder)
        return snapshot_error(STAGE_FAILED);
    auto const name = snapshot_digest(entry.package.package_digest);
    auto const target = broker_folder->path_of("snapshots") / snapshot_id / name;
    if (auto frozen = freeze_snapshot_tree(entry.staged_dir, *broker_folder, snapshot_id, name); !frozen)
        return std::unexpected(frozen.error());
    // Cancelling here leaves the frozen tree on disk unregistered; a later call for the same
    // snapshot and package reuses it.
    if (auto live = foundation::execution_cancel::check(); !live)
        return std::unexpected(live.error());
    // Only the reference differs from the source's record, and the source stays registered under
    // its own.
    auto record = entry.package;
    record.managed_package_ref = opaque_ref("mpr");
    if (auto written = write_snapshot_descriptor(*broker_folder, record.managed_package_ref, snapshot_id,
            template_id, template_version, record);
        !written)
        return std::unexpected(written.error());
    // The new entry points at the frozen tree, so it no longer depends on the source's staged
    // folder. With the largest possible expiry, the test above can't find it expired, so a
    // snapshot can itself be snapshotted. The returned true only lets a failed lock be told from a
    // finished insert.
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
    // A missing app home is not refused here; it travels as an empty port and fails after the
    // reference and dependency checks, so their errors come first.
    auto home = logging::held_app_home();
    SnapshotPorts const ports { .connector_verifier = std::move(verifiers.connector),
        .skill_verifier = skill_verifier_with_proofs(std::move(verifiers.skill), nullptr),
        .now_ms = [] { return now_ms(); },
        .app_home = home ? std::optional(std::move(*home)) : std::nullopt };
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
