// Opaque references for package files: the pickers and the path binding issue a source reference for a package
// the Gateway is to read, the export picker and the publish reservation an export reference for a file it is to
// write, and staging writes downloaded connector package bytes to a private temporary file first. Each tells the
// Gateway in one control frame which path stands behind the reference and until when; the interface sees only the
// reference, the file name and the size. A failure leaves no registry entry and no staged file behind.
// Run on the commands' pool tasks: they wait for dialogs and for room in the Gateway's queue.
#pragma once

#include "core/bridge/command_binding.h"
#include "gateway/file_selection_broker/control_frames.h"
#include "gateway/file_selection_broker/package_selection.h"
#include "shell/app_handle.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {
class GatewayRuntimeState;
}
namespace runtime {
class Runtime;
}

namespace gateway_commands {

inline constexpr std::string_view SKILL_FILE_DIALOG_UNAVAILABLE = "skill.file_dialog_unavailable";
inline constexpr std::string_view PACKAGE_FILE_DIALOG_UNAVAILABLE = "package.file_dialog_unavailable";
inline constexpr std::string_view SKILL_SOURCE_REF_DISPATCH_FAILED = "skill.source_ref_dispatch_failed";
inline constexpr std::string_view PACKAGE_SOURCE_REF_DISPATCH_FAILED = "package.source_ref_dispatch_failed";
inline constexpr std::string_view PACKAGE_EXPORT_REF_DISPATCH_FAILED = "package.export_ref_dispatch_failed";
inline constexpr std::string_view PACKAGE_STAGE_WRITE_FAILED = "package.stage_write_failed";

// How long a publish file and a staged package outlive their reference's frame before they are cleaned up.
inline constexpr std::chrono::milliseconds PACKAGE_FILE_CLEANUP_DELAY{600'000};

enum class PackageKind { Skill, Connector };

// The timer clean-ups run on: the delay waits on the runtime's timer, the file work runs on its blocking pool.
struct CleanupTimer {
    runtime::Runtime& runtime;
    std::chrono::milliseconds delay = PACKAGE_FILE_CLEANUP_DELAY;
};

// The kind's open dialog, then the checked file's reference: its selection, null when cancelled, or the text.
[[nodiscard]] CommandResult pick_package_file(gateway_runtime::GatewayRuntimeState& state, shell::AppHandle& app,
                                              PackageKind kind);

// A skill package path the interface already knows, trimmed; a relative path is taken from the current folder.
[[nodiscard]] CommandResult bind_skill_package_path(gateway_runtime::GatewayRuntimeState& state, std::string_view path);

// Checks, registers and announces a skill package file: the selection, or the broker's text, or
// SKILL_SOURCE_REF_DISPATCH_FAILED once the reference has been withdrawn again.
[[nodiscard]] std::expected<file_selection_broker::SkillPackageFileSelection, std::string>
issue_skill_package_ref(gateway_runtime::GatewayRuntimeState& state, std::filesystem::path const& path);

// The save dialog for a connector package export target named after the trimmed suggestion.
[[nodiscard]] CommandResult pick_connector_package_export_file(gateway_runtime::GatewayRuntimeState& state,
                                                               shell::AppHandle& app, std::string_view suggested_name);

// Reserves <temp>/kelvo-publish-<pid>-<ref> (not created: the Gateway writes it) in the publish registry and
// announces it; an unused reservation and its file are gone after the clean-up delay.
[[nodiscard]] CommandResult prepare_connector_package_publish_file(gateway_runtime::GatewayRuntimeState& state,
                                                                   CleanupTimer timer, std::string_view suggested_name);

struct StagedConnectorPackage {
    std::string source_file_ref {};
    std::string file_name {};
    std::uint64_t byte_size { 0 };
};

// Writes the bytes to <temp>/<prefix>-<pid>-<ref>.kelvo-connector (created exclusively, 0600, no link followed)
// and announces it as a source reference, with the enterprise source details when given. The file is deleted
// after the clean-up delay, or at once when the announcement fails.
[[nodiscard]] std::expected<StagedConnectorPackage, std::string> stage_downloaded_connector_package(
    gateway_runtime::GatewayRuntimeState& state, CleanupTimer timer, std::string_view prefix,
    std::string_view file_name, std::string_view bytes,
    std::optional<file_selection_broker::EnterprisePackageSource> const& enterprise_source = std::nullopt);

// Deletes the file after the timer's delay, ignoring errors; never awaited.
void delete_file_later(CleanupTimer timer, std::filesystem::path path);

CommandBindings package_file_ref_command_bindings();

} // namespace gateway_commands
