#include "template_package_broker/publishing/saved_copies.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "file_system/file_system.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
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

// Free when asking for its metadata fails for any reason (links followed).
bool saved_copy_name_free(fs::path const& root, std::string const& name)
{
    std::error_code error;
    auto const status = fs::status(root / name, error);
    return error || status.type() == fs::file_type::not_found;
}

std::string free_saved_copy_name(fs::path const& root, std::string const& base, std::uint64_t saved_at_ms)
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

// Written in place inside a staging folder that is not visible as a template yet.
std::expected<void, std::string> write_saved_copy_descriptor(fs::path const& folder, std::string const& instance_id,
    std::uint64_t created_at_ms)
{
    LocalTemplateInstanceDescriptor const descriptor { .schema_version = 1,
        .template_instance_id = instance_id,
        .created_at = created_at_ms };
    auto file = file_system::open_or_create(folder / INSTANCE_DESCRIPTOR_FILE, 0600);
    if (!file || !file_system::truncate_file(*file) || !file_system::write_all(*file, descriptor.pretty_json()))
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
    auto const is_file = [&](std::string const& name) {
        auto const info = staging.entry_info(name);
        return info && info->kind == file_system::EntryKind::RegularFile;
    };
    if (!is_file("TEMPLATE.md") && !is_file("WORKFLOW.md"))
        return saved_copy_error(MANIFEST_INVALID);
    LocalTemplateInstanceDescriptor const descriptor { .schema_version = 1,
        .template_instance_id = instance_id,
        .created_at = saved_at_ms };
    // Made new in the fresh staging folder: nothing the copy brought may stand at the name.
    auto file = staging.create_file(std::string(INSTANCE_DESCRIPTOR_FILE), 0600);
    if (!file || !file_system::write_all(*file, descriptor.pretty_json()))
        return saved_copy_error(STAGE_FAILED);
    return {};
}

// Steps 5 to 11 of the merge, before the swap; the caller cleans up.
std::expected<void, std::string> stage_merged_copy(fs::path const& source, fs::path const& target,
    fs::path const& staging, std::uint64_t created_at_ms)
{
    if (!file_system::make_directory(staging, 0700))
        return saved_copy_error(STAGE_FAILED);
    if (auto copied = copy_portable_template_content(target, staging); !copied)
        return copied;
    (void)foundation::remove_tree(staging / "dependencies");
    std::error_code error;
    if (fs::is_directory(source / "dependencies", error)) {
        if (auto copied = copy_tree(source / "dependencies", staging / "dependencies"); !copied)
            return copied;
    }
    // NB: Replaces the copied manifest (the copy makes its file new); like every file of the copy, it is private
    // whatever the source's mode.
    if (auto removed = file_system::remove_file(staging / "template-dependencies.json");
        !removed && removed.error().error_number != ENOENT)
        return saved_copy_error(STAGE_FAILED);
    if (auto copied = foundation::execution_cancel::copy_file(
            source / "template-dependencies.json", staging / "template-dependencies.json");
        !copied)
        return std::unexpected(std::move(copied.error()));
    return write_saved_copy_descriptor(staging, opaque_ref("tinst"), created_at_ms);
}

std::expected<bool, std::string> merge_locked(fs::path const& source, fs::path const& target, std::uint64_t created_at_ms)
{
    if (!saved_copy_is_file(source / "template-dependencies.json"))
        return false;
    auto const kind = file_system::entry_kind(target);
    if (!kind || *kind != file_system::EntryKind::Directory)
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
    auto const staging = root / ("." + name + "." + id + ".partial");
    auto const backup = root / ("." + name + "." + id + ".backup");
    (void)foundation::remove_tree(staging);
    (void)foundation::remove_tree(backup);

    auto result = [&]() -> std::expected<bool, std::string> {
        if (auto staged = stage_merged_copy(source, target, staging, created_at_ms); !staged)
            return std::unexpected(staged.error());
        if (!file_system::rename_no_replace(target, backup))
            return saved_copy_error(STAGE_FAILED);
        if (auto moved = file_system::rename_no_replace(staging, target); !moved) {
            (void)file_system::rename_no_replace(backup, target);
            return std::unexpected(std::string(STAGE_FAILED) + ": " + moved.error().message());
        }
        (void)foundation::remove_tree(backup);
        return true;
    }();
    if (!result) {
        (void)foundation::remove_tree(staging);
        auto const backup_kind = file_system::entry_kind(backup);
        auto const target_kind = file_system::entry_kind(target);
        if (backup_kind && *backup_kind != file_system::EntryKind::Missing && target_kind
            && *target_kind == file_system::EntryKind::Missing)
            (void)file_system::rename_no_replace(backup, target);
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
    if (!file_system::make_directories_durable(root, S_IRWXU))
        return saved_copy_error(STAGE_FAILED);
    auto const name = free_saved_copy_name(root, package::package_path::sanitize_template_id(hint), saved_at_ms);
    auto const instance_id = opaque_ref("tinst");
    // NB: The staging entry and everything after its claim go through the held root: a link swapped in for the
    // staging folder, the root or a folder above it redirects no write, rename or removal.
    auto const staging = make_owned_work_folder(root / ("." + name + "." + instance_id + ".partial"));
    if (!staging)
        return saved_copy_error(STAGE_FAILED);
    auto staged = stage_saved_copy(source, staging->folder, instance_id, saved_at_ms);
    auto const& held_root = staging->entry.parent;
    // NB: The move goes by the staging folder's name, so that name must still be the folder the copy filled.
    if (staged && (!staging->folder.stands_at(held_root, staging->entry.name)
                      || !held_root.rename(staging->entry.name, held_root, name, file_system::Replace::Never)))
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
