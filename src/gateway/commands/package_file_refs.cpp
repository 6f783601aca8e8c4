#include "gateway/commands/package_file_refs.h"

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "gateway/commands/package_file_helpers.h"
#include "gateway/file_selection_broker/package_errors.h"
#include "gateway/file_selection_broker/publish_ref_registry.h"
#include "gateway/file_selection_broker/source_file_ref.h"
#include "gateway/file_selection_broker/source_ref_registry.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "runtime/runtime.h"
#include "runtime/timer_service.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace gateway_commands {

namespace fsb = file_selection_broker;
using gateway_runtime::GatewayRuntimeState;

namespace {

constexpr std::string_view CONNECTOR_EXTENSION = ".kelvo-connector";

shell::FileDialogRequest open_request(PackageKind kind)
{
    if (kind == PackageKind::Skill)
        return {.title = "Select Skill Package", .filter_name = "Skill Package", .filter_extensions = {"zip", "md"}};
    return {.title = "Select Kelvo Connector Package",
            .filter_name = "Kelvo Connector Package",
            .filter_extensions = {"kelvo-connector"}};
}

// The user's answer: a path, or the command's answer when there is none (null for a cancel, else the failure).
std::expected<std::filesystem::path, CommandResult> dialog_path(runtime::ReplyReceiver<shell::FileDialogAnswer> receiver,
                                                                std::string_view unavailable)
{
    auto answer = receiver.wait();
    if (!answer)
        return std::unexpected(CommandResult(command_failure(std::string(unavailable))));
    switch (answer->outcome) {
    case shell::FileDialogOutcome::Picked:
        return std::move(answer->path);
    case shell::FileDialogOutcome::Cancelled:
        return std::unexpected(CommandResult(OrderedJson(nullptr)));
    case shell::FileDialogOutcome::NotLocalPath:
        return std::unexpected(CommandResult(command_failure(std::string(fsb::INVALID_FILE_TYPE))));
    }
    std::unreachable();
}

// Registers the prepared reference and announces it; the reference is withdrawn when the frame cannot be queued.
template <class Selection>
std::expected<Selection, std::string> register_and_send(GatewayRuntimeState& state,
                                                        fsb::PreparedSelection<Selection> prepared, std::uint64_t now,
                                                        std::string_view dispatch_failed)
{
    auto& registry = fsb::issued_source_ref_registry();
    auto const& reference = prepared.selection.source_file_ref;
    if (auto registered = registry.register_ref(reference, prepared.expires_at, now); !registered)
        return std::unexpected(std::move(registered.error()));
    if (!gateway_runtime::dispatch_gateway_frame(state, std::move(prepared.frame))) {
        registry.unregister(reference);
        return failure(dispatch_failed);
    }
    return std::move(prepared.selection);
}

std::expected<fsb::ConnectorPackageFileSelection, std::string> issue_connector_package_ref(
    GatewayRuntimeState& state, std::filesystem::path const& path)
{
    auto const now = fsb::current_epoch_ms();
    auto prepared = fsb::prepare_connector_package_selection(path, now);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    return register_and_send(state, std::move(*prepared), now, PACKAGE_SOURCE_REF_DISPATCH_FAILED);
}

template <class Selection>
CommandResult answer_selection(std::expected<Selection, std::string> selection)
{
    if (!selection)
        return command_failure(std::move(selection.error()));
    return fsb::to_ordered_json(*selection);
}

std::string trimmed_text(std::string_view text) { return std::string(string_utils::trim_white_space(text)); }

std::filesystem::path temp_folder()
{
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
}

std::string process_part() { return std::to_string(::getpid()); }


enum class WriteOutcome { Written, NotCreated, NotWritten };

// NB: The temporary folder is shared by every user, so the file is made exclusively, private, and never through
// a link someone placed under our name.
WriteOutcome write_new_private_file(std::filesystem::path const& path, std::string_view bytes)
{
    auto folder = file_system::HeldFolder::open_base(path.parent_path());
    auto created = folder ? folder->create_file(path.filename().string(), 0600)
                          : std::expected<file_system::FileHandle, SystemError>(std::unexpected(folder.error()));
    if (!created)
        return WriteOutcome::NotCreated;
    int const fd = created->release();
    bool written = true;
    while (!bytes.empty()) {
        ssize_t const count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            written = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (::close(fd) != 0)
        written = false;
    return written ? WriteOutcome::Written : WriteOutcome::NotWritten;
}

} // namespace

CommandResult pick_package_file(GatewayRuntimeState& state, shell::AppHandle& app, PackageKind kind)
{
    auto slot = runtime::make_reply_slot<shell::FileDialogAnswer>();
    app.show_open_file_dialog(open_request(kind), std::move(slot.sender));
    bool const skill = kind == PackageKind::Skill;
    auto path = dialog_path(std::move(slot.receiver), skill ? SKILL_FILE_DIALOG_UNAVAILABLE : PACKAGE_FILE_DIALOG_UNAVAILABLE);
    if (!path)
        return std::move(path.error());
    if (skill)
        return answer_selection(issue_skill_package_ref(state, *path));
    return answer_selection(issue_connector_package_ref(state, *path));
}

std::expected<fsb::SkillPackageFileSelection, std::string> issue_skill_package_ref(GatewayRuntimeState& state,
                                                                                   std::filesystem::path const& path)
{
    auto const now = fsb::current_epoch_ms();
    auto prepared = fsb::prepare_skill_package_selection(path, now);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    return register_and_send(state, std::move(*prepared), now, SKILL_SOURCE_REF_DISPATCH_FAILED);
}

CommandResult bind_skill_package_path(GatewayRuntimeState& state, std::string_view path)
{
    auto const trimmed = trimmed_text(path);
    if (trimmed.empty())
        return command_failure(std::string(fsb::INVALID_FILE_TYPE));
    return answer_selection(issue_skill_package_ref(state, trimmed));
}

CommandResult pick_connector_package_export_file(GatewayRuntimeState& state, shell::AppHandle& app,
                                                 std::string_view suggested_name)
{
    auto const suggested = trimmed_text(suggested_name);
    if (!fsb::has_package_extension(suggested))
        return command_failure(std::string(fsb::INVALID_FILE_TYPE));
    auto slot = runtime::make_reply_slot<shell::FileDialogAnswer>();
    shell::FileDialogRequest request{.title = "Save Kelvo Connector Package",
                                     .filter_name = "Kelvo Connector Package",
                                     .filter_extensions = {"kelvo-connector"},
                                     .proposed_name = suggested};
    app.show_save_file_dialog(std::move(request), std::move(slot.sender));
    auto path = dialog_path(std::move(slot.receiver), PACKAGE_FILE_DIALOG_UNAVAILABLE);
    if (!path)
        return std::move(path.error());

    auto const last = path->filename();
    auto const name = utf8::lossy(last.native());
    if (last.empty() || last == "." || last == ".." || !fsb::has_package_extension(name))
        return command_failure(std::string(fsb::INVALID_FILE_TYPE));
    auto const reference = fsb::generate_source_file_ref();
    auto frame = fsb::build_package_export_ref_control_frame(reference, utf8::lossy(path->native()),
                                                             fsb::reference_expiry(fsb::current_epoch_ms()));
    if (!gateway_runtime::dispatch_gateway_frame(state, std::move(frame)))
        return command_failure(std::string(PACKAGE_EXPORT_REF_DISPATCH_FAILED));
    return fsb::to_ordered_json(fsb::ConnectorPackageExportSelection{.export_file_ref = reference, .file_name = name});
}

CommandResult prepare_connector_package_publish_file(GatewayRuntimeState& state, CleanupTimer timer,
                                                     std::string_view suggested_name)
{
    auto suggested = trimmed_text(suggested_name);
    if (!fsb::has_package_extension(suggested))
        return command_failure(std::string(fsb::INVALID_FILE_TYPE));
    auto const now = fsb::current_epoch_ms();
    auto const reference = fsb::generate_source_file_ref();
    auto const path = temp_folder() / ("kelvo-publish-" + process_part() + "-" + reference);
    auto const expires_at = fsb::reference_expiry(now);
    auto& registry = fsb::issued_package_publish_ref_registry();
    if (auto registered = registry.register_ref(reference, path, expires_at, now); !registered)
        return command_failure(std::move(registered.error()));
    auto frame = fsb::build_package_export_ref_control_frame(reference, utf8::lossy(path.native()), expires_at);
    if (!gateway_runtime::dispatch_gateway_frame(state, std::move(frame))) {
        (void)registry.take(reference, now); // withdrawn; the Gateway never heard of the file
        return command_failure(std::string(PACKAGE_EXPORT_REF_DISPATCH_FAILED));
    }

    auto& runtime = timer.runtime;
    runtime.timers().schedule_after(timer.delay, [&runtime, reference] {
        runtime.spawn_blocking([reference] {
            auto taken = fsb::issued_package_publish_ref_registry().take(reference, fsb::current_epoch_ms());
            // NB: An entry the wall clock calls live here means the clock went back: nobody published it in its
            // lifetime, so its file goes too instead of lying in the temporary folder for good.
            if (taken)
                remove_quietly(*taken);
        });
    });
    return fsb::to_ordered_json(fsb::ConnectorPackageExportSelection{.export_file_ref = reference,
                                                                     .file_name = std::move(suggested)});
}

std::expected<StagedConnectorPackage, std::string> stage_downloaded_connector_package(
    GatewayRuntimeState& state, CleanupTimer timer, std::string_view prefix, std::string_view file_name,
    std::string_view bytes, std::optional<fsb::EnterprisePackageSource> const& enterprise_source)
{
    if (!fsb::has_package_extension(file_name) || bytes.empty() || bytes.size() > fsb::CONNECTOR_PACKAGE_SIZE_LIMIT)
        return failure(fsb::INVALID_FILE_TYPE);
    auto const reference = fsb::generate_source_file_ref();
    if (!fsb::is_protocol_safe_source_ref(reference))
        return failure(fsb::SOURCE_REF_GENERATION_FAILED);
    auto const path = temp_folder() /
                      (std::string(prefix) + "-" + process_part() + "-" + reference + std::string(CONNECTOR_EXTENSION));
    auto const written = write_new_private_file(path, bytes);
    if (written != WriteOutcome::Written) {
        // NB: Only a file this call made is removed; whatever stood under the name before is not ours.
        if (written == WriteOutcome::NotWritten)
            remove_quietly(path);
        return failure(PACKAGE_STAGE_WRITE_FAILED);
    }

    auto frame = fsb::build_package_source_ref_control_frame(reference, utf8::lossy(path.native()),
                                                             fsb::reference_expiry(fsb::current_epoch_ms()));
    if (enterprise_source)
        fsb::attach_enterprise_package_source(frame, *enterprise_source);
    if (!gateway_runtime::dispatch_gateway_frame(state, std::move(frame))) {
        remove_quietly(path);
        return failure(PACKAGE_SOURCE_REF_DISPATCH_FAILED);
    }
    delete_file_later(timer, path);
    return StagedConnectorPackage{.source_file_ref = reference, .file_name = std::string(file_name), .byte_size = bytes.size()};
}

void delete_file_later(CleanupTimer timer, std::filesystem::path path)
{
    auto& runtime = timer.runtime;
    runtime.timers().schedule_after(timer.delay, [&runtime, path = std::move(path)]() mutable {
        runtime.spawn_blocking([path = std::move(path)] { remove_quietly(path); });
    });
}

namespace {

CommandResult pick_skill_package_file_body(CommandContext& context)
{
    return pick_package_file(context.state<GatewayRuntimeState>(), context.app(), PackageKind::Skill);
}

CommandResult pick_connector_package_file_body(CommandContext& context)
{
    return pick_package_file(context.state<GatewayRuntimeState>(), context.app(), PackageKind::Connector);
}

CommandResult bind_skill_package_path_body(CommandContext& context)
{
    return bind_skill_package_path(context.state<GatewayRuntimeState>(), context.get<std::string>("path"));
}

CommandResult pick_connector_package_export_file_body(CommandContext& context)
{
    return pick_connector_package_export_file(context.state<GatewayRuntimeState>(), context.app(),
                                              context.get<std::string>("suggestedFileName"));
}

CommandResult prepare_connector_package_publish_file_body(CommandContext& context)
{
    return prepare_connector_package_publish_file(context.state<GatewayRuntimeState>(),
                                                  CleanupTimer{.runtime = context.runtime()},
                                                  context.get<std::string>("suggestedFileName"));
}

} // namespace

CommandBindings package_file_ref_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "pick_skill_package_file", .body = pick_skill_package_file_body},
        CommandBinding{.name = "pick_connector_package_file", .body = pick_connector_package_file_body},
        CommandBinding{.name = "bind_skill_package_path", .body = bind_skill_package_path_body},
        CommandBinding{.name = "pick_connector_package_export_file", .body = pick_connector_package_export_file_body},
        CommandBinding{.name = "prepare_connector_package_publish_file", .body = prepare_connector_package_publish_file_body},
    };
    return BINDINGS;
}

} // namespace gateway_commands
