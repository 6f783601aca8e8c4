// What every import command captures once at its start and checks again around each change of stored state:
// the signed-in identity's template root, the identity itself, and the key the import store files that person's
// operations under. A command begun under one identity thus never finishes under another. Also the import's one
// interface event, "template-import-progress".
// Any thread; no lock of its own (the identity cell guards itself). Errors are the identity's texts unchanged or
// the broker's codes.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "file_system/file_system.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace template_package_broker::import_commands {

using mcp_editable_config::TemplateMaintenanceIdentity;

struct ImportCommandContext {
    std::filesystem::path template_root {};
    TemplateMaintenanceIdentity identity {};
    std::string identity_key {};
};

inline constexpr std::string_view PROGRESS_EVENT = "template-import-progress";

// `["<user id>","<company id>"]` as compact JSON. The revision is left out on purpose: every revision of one
// person in one company owns the same operations. "template.package.stage_failed" for ids that are not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> identity_key_of(TemplateMaintenanceIdentity const& identity);

// The current template root, then the current identity (each failure unchanged, in that order), and their key.
[[nodiscard]] std::expected<ImportCommandContext, std::string> context();

// "template.package.identity_changed" when the current root (compared component by component, without touching
// the disk) or any of the identity's three fields differs from the captured ones; a root or identity that
// cannot be read gives its own text, the root first (so a sign-out reads as the root's error).
[[nodiscard]] std::expected<void, std::string> assert_current(
    std::filesystem::path const& template_root, TemplateMaintenanceIdentity const& identity);

// How commit, retry, cancel and acknowledge begin: the context, then the operation's preparation lock (waited
// for while another command holds it), then the guard. The lock is held as long as the value lives.
struct PreparedOperation {
    ImportCommandContext context;
    file_system::FileLock preparation;
};
[[nodiscard]] std::expected<PreparedOperation, std::string> prepare_operation(std::string_view operation_id);

// Emits {"operationId", "phase"} to every window; a failure to deliver is ignored.
void phase(shell::AppHandle& app, std::string_view operation_id, std::string_view phase_name);

} // namespace template_package_broker::import_commands
