#include "template_package_broker/publishing/saved_copies.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "file_system/file_system.h"
#include "support/str_cat.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/maintenance/enterprise_install.h"
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/maintenance/maintenance_records.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"

#include <array>
#include <sys/stat.h>

namespace template_package_broker {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> saved_copy_error(std::string_view code) { return std::unexpected(std::string(code)); }

// Free when nothing, not even a link, stands at the name; a name that cannot be looked at is taken.
bool saved_copy_name_free(file_system::HeldFolder const& root, std::string const& name)
{
    auto const info = root.entry_info(name);
    return info && info->kind == file_system::EntryKind::Missing;
}

std::string free_saved_copy_name(file_system::HeldFolder const& root, std::string const& base, std::uint64_t saved_at_ms)
{
    if (saved_copy_name_free(root, base))
        return base;
    auto const stamped = base + "-" + std::to_string(saved_at_ms);
    if (saved_copy_name_free(root, stamped))
        return stamped;
    for (std::uint64_t n = 2;; ++n) {
        auto candidate = stamped + "-" + std::to_string(n);
        if (saved_copy_name_free(root, candidate))
            return candidate;
    }
}

bool saved_copy_is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool holds_regular_file(file_system::HeldFolder const& folder, std::string const& name)
{
    auto const info = folder.entry_info(name);
    return info && info->kind == file_system::EntryKind::RegularFile;
}

// Written in place inside a staging folder that is not visible as a template yet, made new: nothing the copy
// brought may stand at the name.
std::expected<void, std::string> write_saved_copy_descriptor(file_system::HeldFolder const& staging,
    std::string const& instance_id, std::uint64_t created_at_ms)
{
    LocalTemplateInstanceDescriptor const descriptor { .schema_version = 1,
        .template_instance_id = instance_id,
        .created_at = created_at_ms };
    auto file = staging.create_file(std::string(INSTANCE_DESCRIPTOR_FILE), 0600);
    if (!file || !file_system::write_all(*file, descriptor.pretty_json()))
        return saved_copy_error(STAGE_FAILED);
    return {};
}

std::expected<void, std::string> stage_saved_copy(fs::path const& source, file_system::HeldFolder const& staging,
    std::string const& instance_id, std::uint64_t saved_at_ms)
{
    if (auto copied = copy_portable_template_content_into(source, staging); !copied)
        return copied;
    if (auto removed = staging.remove_file("manifest.json"); !removed && removed.error().error_number != ENOENT)
        return saved_copy_error(STAGE_FAILED);
    if (!holds_regular_file(staging, "TEMPLATE.md") && !holds_regular_file(staging, "WORKFLOW.md"))
        return saved_copy_error(MANIFEST_INVALID);
    return write_saved_copy_descriptor(staging, instance_id, saved_at_ms);
}

// The copy of the target with the source's dependencies, in the new folder `staging` of the held root, before
// the swap; the folder comes back held. The caller cleans up.
std::expected<file_system::HeldFolder, std::string> stage_merged_copy(fs::path const& source, fs::path const& target,
    file_system::HeldFolder const& root, std::string const& staging, std::uint64_t created_at_ms)
{
    auto const staged = root.make_folder(staging, 0700);
    if (!staged)
        return saved_copy_error(STAGE_FAILED);
    if (auto copied = copy_portable_template_content_into(target, *staged); !copied)
        return std::unexpected(std::move(copied.error()));
    std::string const dependencies = "dependencies";
    (void)staged->remove_tree(dependencies); // a folder left over fails the make below
    std::error_code error;
    if (fs::is_directory(source / dependencies, error)) {
        auto const copy = staged->make_folder(dependencies, 0700);
        if (!copy)
            return saved_copy_error(STAGE_FAILED);
        if (auto copied = copy_tree_into(source / dependencies, *copy); !copied)
            return std::unexpected(std::move(copied.error()));
    }
    // NB: Replaces the copied manifest (the copy makes its file new); like every file of the copy, it is private
    // whatever the source's mode.
    std::string const manifest = "template-dependencies.json";
    if (auto removed = staged->remove_file(manifest); !removed && removed.error().error_number != ENOENT)
        return saved_copy_error(STAGE_FAILED);
    auto const source_folder = hold_folder(source);
    if (!source_folder)
        return saved_copy_error(STAGE_FAILED);
    if (auto copied = foundation::execution_cancel::copy_file_at(
            source_folder->fd(), manifest, staged->fd(), manifest, foundation::execution_cancel::CopyDestination::New);
        !copied)
        return std::unexpected(std::move(copied.error()));
    if (auto written = write_saved_copy_descriptor(*staged, opaque_ref("tinst"), created_at_ms); !written)
        return std::unexpected(std::move(written.error()));
    return std::move(*staged);
}

std::expected<bool, std::string> merge_locked(fs::path const& source, fs::path const& target, std::uint64_t created_at_ms)
{
    if (!saved_copy_is_file(source / "template-dependencies.json"))
        return false;
    // NB: Every step in the templates' folder goes through it held: a link swapped in for it, or for a folder
    // above it, redirects no copy, rename or removal.
    auto const root_held = hold_parent(target);
    if (!root_held)
        return saved_copy_error(MAINTENANCE_REF_INVALID);
    auto const& held_root = root_held->parent;
    if (auto const info = held_root.entry_info(root_held->name); !info || info->kind != file_system::EntryKind::Directory)
        return saved_copy_error(MAINTENANCE_REF_INVALID);
    auto const name = target.filename().string();
    if (!target.has_parent_path() || name.empty() || !utf8::is_valid(name))
        return saved_copy_error(PATH_INVALID);
    // An authoring transaction or a maintenance of the copy owns its folder: swapping it would lose their work.
    if (auto clear = ensure_no_authoring_transaction(target); !clear)
        return std::unexpected(clear.error());
    auto const root = target.parent_path();
    auto const marker = maintenance_marker_path(root, name);
    if (!marker)
        return std::unexpected(marker.error());
    if (auto const marker_kind = file_system::entry_kind(*marker);
        !marker_kind || *marker_kind != file_system::EntryKind::Missing)
        return saved_copy_error(MAINTENANCE_RECOVERY_REQUIRED);

    auto const id = opaque_ref("saveas");
    auto const staging = "." + name + "." + id + ".partial";
    auto const backup = "." + name + "." + id + ".backup";
    (void)held_root.remove_tree(staging); // a fresh reference: nothing should stand there
    (void)held_root.remove_tree(backup);
    auto const move = [&](std::string const& from, std::string const& to) {
        return held_root.rename(from, held_root, to, file_system::Replace::Never);
    };
    auto const stands = [&](std::string const& entry) {
        auto const info = held_root.entry_info(entry);
        return info ? std::optional(info->kind != file_system::EntryKind::Missing) : std::nullopt;
    };

    auto result = [&]() -> std::expected<bool, std::string> {
        auto const staged = stage_merged_copy(source, target, held_root, staging, created_at_ms);
        if (!staged)
            return std::unexpected(staged.error());
        // NB: The swap goes by the staging folder's name, so that name must still be the folder the copy filled.
        if (!staged->stands_at(held_root, staging))
            return saved_copy_error(STAGE_FAILED);
        if (!move(name, backup))
            return saved_copy_error(STAGE_FAILED);
        if (auto moved = move(staging, name); !moved) {
            (void)move(backup, name); // the failed move's error is the one to report
            return std::unexpected(str_cat(STAGE_FAILED, ": ", moved.error().message()));
        }
        (void)held_root.remove_tree(backup); // the merge is done; a backup left behind only costs space
        return true;
    }();
    if (!result) {
        (void)held_root.remove_tree(staging);
        if (stands(backup) == true && stands(name) == false)
            (void)move(backup, name); // the merge's error is the one to report
    }
    return result;
}

SkillVerifier saved_copy_skill_verifier(shell::AppHandle& app)
{
    return skill_verifier_with_proofs(native_verifiers(app).skill, nullptr);
}

CommandResult save_as_body(CommandContext& context)
{
    auto saved = template_package_broker_save_as_v2(context.get<std::string>("sourceTemplateId"),
        context.get<std::string>("templateIdHint"), native_verifiers(context.app()).connector,
        saved_copy_skill_verifier(context.app()), now_ms());
    if (!saved)
        return command_failure(std::move(saved.error()));
    return OrderedJson { { "templateId", saved->template_id }, { "templateInstanceId", saved->template_instance_id } };
}

CommandResult merge_body(CommandContext& context)
{
    auto merged = template_package_broker_merge_saved_copy_dependencies(context.get<std::string>("sourceTemplateId"),
        context.get<std::string>("targetTemplateId"), native_verifiers(context.app()).connector,
        saved_copy_skill_verifier(context.app()), now_ms());
    if (!merged)
        return command_failure(std::move(merged.error()));
    return OrderedJson(*merged);
}

} // namespace

std::expected<LocalTemplateInstance, std::string> commit_saved_as_package(
    fs::path const& source, fs::path const& root, std::string_view hint, std::uint64_t saved_at_ms)
{
    std::error_code error;
    if (!fs::is_directory(source, error))
        return saved_copy_error(MAINTENANCE_REF_INVALID);
    auto const held_root = hold_folder_durably(root, S_IRWXU);
    if (!held_root)
        return saved_copy_error(STAGE_FAILED);
    auto const name = free_saved_copy_name(*held_root, package::package_path::sanitize_template_id(hint), saved_at_ms);
    auto const instance_id = opaque_ref("tinst");
    // NB: The staging entry and everything after its claim go through the held root: a link swapped in for the
    // staging folder, the root or a folder above it redirects no write, rename or removal.
    auto const staging = make_owned_work_folder(root / ("." + name + "." + instance_id + ".partial"));
    if (!staging)
        return saved_copy_error(STAGE_FAILED);
    auto staged = stage_saved_copy(source, staging->folder, instance_id, saved_at_ms);
    auto const& staging_root = staging->entry.parent;
    // NB: The move goes by the staging folder's name, so that name must still be the folder the copy filled.
    if (staged && (!staging->folder.stands_at(staging_root, staging->entry.name)
                      || !staging_root.rename(staging->entry.name, staging_root, name, file_system::Replace::Never)))
        staged = saved_copy_error(STAGE_FAILED);
    remove_owned_work_entry(staging->entry); // renamed into place, or what a failure left
    sweep_work_folders(nullptr);
    if (!staged)
        return std::unexpected(staged.error());
    return LocalTemplateInstance { .template_id = name, .template_instance_id = instance_id };
}

std::expected<LocalTemplateInstance, std::string> template_package_broker_save_as_v2(
    std::string_view source_template_id, std::string_view template_id_hint, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier, std::uint64_t saved_at_ms)
{
    if (!package::package_path::valid_template_directory_id(source_template_id))
        return saved_copy_error(PATH_INVALID);
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    auto const source = *root / source_template_id;
    if (auto valid = validate_local_dependencies(source, connector_verifier, skill_verifier); !valid)
        return std::unexpected(valid.error());
    return commit_saved_as_package(source, *root, template_id_hint, saved_at_ms);
}

std::expected<bool, std::string> merge_dependencies_into_saved_copy(
    fs::path const& source, fs::path const& target, std::uint64_t created_at_ms)
{
    auto merged = install_lock().with_locked(
        [&](std::monostate&) { return merge_locked(source, target, created_at_ms); });
    if (!merged)
        return saved_copy_error(INSTALL_CONFLICT);
    return std::move(*merged);
}

std::expected<bool, std::string> template_package_broker_merge_saved_copy_dependencies(
    std::string_view source_template_id, std::string_view target_template_id,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier, std::uint64_t created_at_ms)
{
    if (!package::package_path::valid_template_directory_id(source_template_id)
        || !package::package_path::valid_template_directory_id(target_template_id) || source_template_id == target_template_id)
        return saved_copy_error(PATH_INVALID);
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    auto const source = *root / source_template_id;
    auto const manifest = file_system::entry_kind(source / "template-dependencies.json");
    if (manifest && *manifest != file_system::EntryKind::Missing) {
        if (auto valid = validate_local_dependencies(source, connector_verifier, skill_verifier); !valid)
            return std::unexpected(valid.error());
    }
    return merge_dependencies_into_saved_copy(source, *root / target_template_id, created_at_ms);
}

CommandBindings saved_copy_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_save_as_v2", .body = save_as_body },
        CommandBinding { .name = "template_package_broker_merge_saved_copy_dependencies", .body = merge_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker
