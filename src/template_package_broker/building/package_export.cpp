/*
 * Lets the user pick a package file to import, and turns an installed template into a package file
 * at a place the user picks. An export checks the id, the template folder and its dependencies,
 * then asks for the target, makes a work folder, builds the archive in it and installs that at the
 * target. The same two verifiers serve the early check and the build. A failing step ends the
 * export with an error code, while a cancelled dialog counts as success without a value. Once the
 * work folder exists, its removal is handed over whether or not the build succeeded.
 */
#include "template_package_broker/building/package_export.h"

#include "core/context/app_identity.h"
#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "runtime/reply_slot.h"
#include "shell/app_handle.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/connectors/connector_verification.h"
#include "template_package_broker/building/export_file.h"
#include "template_package_broker/building/package_builder.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/skills/skill_verification.h"

namespace template_package_broker {

namespace fs = std::filesystem;

// In bytes, 100 MiB. It only sets a flag in the answer; a larger export is still installed.
static constexpr std::uint64_t EXPORT_IMPORT_ARCHIVE_LIMIT = 104'857'600;
static constexpr std::string_view EXPORT_REF_INVALID = "template.package.ref_invalid";
static constexpr std::string_view TEMPLATE_PACKAGE_FILTER_NAME = "Kelvo Template Package";

enum class TemplateDialogKind { Open, Save };

// Shows the dialog and waits on its slot: the answer, or nothing when the slot closed unanswered.
static std::optional<shell::FileDialogAnswer> ask_template_dialog(shell::AppHandle& app, TemplateDialogKind kind, shell::FileDialogRequest request)
{
    // The sender moves into whichever dialog call is made below and only the receiver stays here,
    // so this function has no way to answer its own wait.
    auto slot = runtime::make_reply_slot<shell::FileDialogAnswer>();
    if (kind == TemplateDialogKind::Open)
        app.show_open_file_dialog(std::move(request), std::move(slot.sender));
    else
        app.show_save_file_dialog(std::move(request), std::move(slot.sender));
    auto answer = slot.receiver.wait();
    if (!answer)
        return std::nullopt;
    return std::move(*answer);
}

std::expected<std::optional<fs::path>, std::string> pick_template_zip(shell::AppHandle& app)
{
    auto const answer = ask_template_dialog(app, TemplateDialogKind::Open,
        { .title = "Select Kelvo Template Package", .filter_name = std::string(TEMPLATE_PACKAGE_FILTER_NAME), .filter_extensions = { "zip" } });
    // An unanswered dialog is an error, unlike a cancel, which returns an empty optional as a
    // success.
    if (!answer)
        return std::unexpected(std::string(TEMPLATE_DIALOG_UNAVAILABLE));
    switch (answer->outcome) {
    case shell::FileDialogOutcome::Picked: return answer->path;
    case shell::FileDialogOutcome::Cancelled: return std::nullopt;
    case shell::FileDialogOutcome::NotLocalPath: return std::unexpected(std::string(INVALID_ZIP));
    }
    // Each outcome must return from the switch above. An enumerator added without a case would
    // arrive here, which is undefined behaviour.
    std::unreachable();
}

ConnectorVerifier export_connector_verifier(shell::AppHandle& app)
{
    // The app is captured by reference, so the verifier must not outlive it. The export keeps its
    // verifiers as locals, within the lifetime of its own app parameter.
    return [&app](fs::path const& package_file, std::string const& expected_digest) {
        return verify_native_connector(app, package_file, expected_digest);
    };
}

// Export asks the Gateway about every skill afresh: no digest of an earlier verification is passed.
SkillVerifier export_skill_verifier(shell::AppHandle& app)
{
    return [&app](fs::path const& skill_dir, std::string const& display_name, std::string const& content,
               std::vector<std::string> const& files) {
        return verify_native_skill(app, skill_dir, display_name, content, files);
    };
}

// The checks that run before any dialog; the template folder.
static std::expected<fs::path, std::string> exportable_template(
    std::string_view source_template_id, ConnectorVerifier const& connector, SkillVerifier const& skill)
{
    // The id is checked before it is joined to the root below, because joining an absolute path
    // with the / operator would discard the root altogether.
    if (!package::package_path::valid_template_directory_id(source_template_id))
        return std::unexpected(std::string(PATH_INVALID));
    auto root = current_template_root();
    if (!root)
        return std::unexpected(std::move(root.error()));
    auto const template_dir = *root / std::string(source_template_id);
    if (auto free = ensure_no_authoring_transaction(template_dir); !free)
        return std::unexpected(std::move(free.error()));
    // A failed lookup and an entry that is not a directory give the same code, so the caller
    // learns only that the id names no usable template.
    auto const kind = file_system::entry_kind(template_dir);
    if (!kind || *kind != file_system::EntryKind::Directory)
        return std::unexpected(std::string(EXPORT_REF_INVALID));
    // The build gets the same verifiers again later. Running them here as well means a template
    // with a bad dependency fails before the user is asked for a target.
    if (auto valid = validate_local_dependencies(template_dir, connector, skill); !valid)
        return std::unexpected(std::move(valid.error()));
    return template_dir;
}

// The target, nothing on cancel. Its folder is held from the answer on, so one swapped during the build
// redirects nothing.
static std::expected<std::optional<building::export_file::ChosenTarget>, std::string> choose_target(
    shell::AppHandle& app, std::string_view suggested_file_name)
{
    // The suggested name is sanitised first and the extension added afterwards, so sanitising
    // cannot alter ".zip". It is only a proposal: the target comes from the answer's path.
    auto const answer = ask_template_dialog(app, TemplateDialogKind::Save,
        { .title = "Export Kelvo Template",
            .filter_name = std::string(TEMPLATE_PACKAGE_FILTER_NAME),
            .filter_extensions = { "zip" },
            .proposed_name = package::package_path::sanitize_template_id(suggested_file_name) + ".zip" });
    if (!answer)
        return std::unexpected(std::string(TEMPLATE_DIALOG_UNAVAILABLE));
    switch (answer->outcome) {
    case shell::FileDialogOutcome::Picked: {
        auto held = building::export_file::ChosenTarget::hold(answer->path);
        if (!held)
            return std::unexpected(std::move(held.error()));
        return std::move(*held);
    }
    case shell::FileDialogOutcome::Cancelled: return std::nullopt;
    case shell::FileDialogOutcome::NotLocalPath: return std::unexpected(std::string(PATH_INVALID));
    }
    std::unreachable();
}

// Builds the archive inside the held export folder, copies it to the target and describes the
// installed file. It removes nothing on failure, since the caller disposes of the whole folder
// either way.
static std::expected<OrderedJson, std::string> build_and_install(fs::path const& template_dir,
    std::string_view source_template_id, file_system::HeldFolder const& export_folder,
    building::export_file::ChosenTarget& target, ConnectorVerifier const& connector, SkillVerifier const& skill)
{
    // A fixed name is enough, as each export has a folder of its own.
    std::string const archive_name = "package.zip";
    auto const verified = build_v2_archive({ .template_dir = template_dir,
        .archive_folder = export_folder,
        .archive_name = archive_name,
        .work_folder = export_folder,
        .export_time = now_ms(),
        .app_version = std::string(app_context::VERSION),
        .source_local_template_id = std::string(source_template_id),
        .connector_verifier = connector,
        .skill_verifier = skill });
    if (!verified)
        return std::unexpected(verified.error());
    // The archive is read through the held folder, not through a path something may have replaced meanwhile.
    if (auto installed = building::export_file::atomic_install_file(export_folder, archive_name, target, opaque_ref("export"));
        !installed)
        return std::unexpected(std::move(installed.error()));
    // Looks at the target again after the install, so the size reported below is that of the file
    // the user gets, and anything but a regular file there fails the export.
    auto const info = target.installed_info();
    if (!info || info->kind != file_system::EntryKind::RegularFile)
        return std::unexpected(std::string(STAGE_FAILED));
    OrderedJson answer = OrderedJson::object();
    // A path need not be valid UTF-8 but the JSON text must be, so this string may differ from the
    // real path and is not suited to reopening the file.
    answer["targetPath"] = utf8::lossy(target.path().native());
    answer["packageDigest"] = verified->package_digest;
    // The limit itself still passes: 104857600 bytes give false, 104857601 give true.
    answer["overImportLimit"] = info->size > EXPORT_IMPORT_ARCHIVE_LIMIT;
    return answer;
}

std::expected<OrderedJson, std::string> template_package_broker_export_v2(shell::AppHandle& app,
    std::string_view source_template_id, std::string_view suggested_file_name, AfterAnswer const& after_answer)
{
    auto const connector = export_connector_verifier(app);
    auto const skill = export_skill_verifier(app);
    auto const template_dir = exportable_template(source_template_id, connector, skill);
    if (!template_dir)
        return std::unexpected(template_dir.error());
    auto target = choose_target(app, suggested_file_name);
    if (!target)
        return std::unexpected(target.error());
    // The outer expected holds a failure and the inner optional a cancel. Returning here, before
    // the work folder is made, means a cancel leaves nothing to clean up.
    if (!*target)
        return OrderedJson(nullptr);

    auto const home = broker_app_home_dir();
    if (!home)
        return std::unexpected(std::string(STAGE_FAILED));
    auto made = make_owned_work_folder(*home / "template-package-broker" / "exports" / opaque_ref("export"));
    if (!made)
        return std::unexpected(std::move(made.error()));
    // The result is kept and not checked here, because a failed build must reach the clean-up
    // below just as a successful one does.
    auto answer = build_and_install(*template_dir, source_template_id, made->folder, **target, connector, skill);
    // NB: The folder holds two copies of the template, thousands of files for a large one; the user waits for the
    // file at the target, not for them to go. A crash before they went leaves the folder, whose owner record
    // names a run that has ended, to the next start's sweep.
    after_answer([entry = std::move(made->entry)] {
        // The work may run after this function has returned, so it owns the entry by move and
        // refers to none of the locals.
        remove_owned_work_entry(entry);
        sweep_work_folders(nullptr);
    });
    return answer;
}

std::expected<OrderedJson, std::string> template_package_broker_export_v2(
    shell::AppHandle& app, std::string_view source_template_id, std::string_view suggested_file_name)
{
    // Runs the work at once on the calling thread, so this overload returns only after the removal
    // and the sweep.
    return template_package_broker_export_v2(
        app, source_template_id, suggested_file_name, [](std::move_only_function<void()> work) { work(); });
}

} // namespace template_package_broker
