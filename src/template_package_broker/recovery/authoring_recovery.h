// The way out of an unfinished authoring commit: the Gateway writes ".template-authoring-transaction.json" (and a
// backup folder beside it) while it commits an edited template, and is also the one that finishes or rolls it
// back. The backend only checks the file belongs to the template's instance, asks the Gateway to recover with
// "template.authoring.recover", and accepts the answer only when the identity and the template root held and the
// answer names the same template and instance. Nothing here writes or deletes a file.
// The command waits for the Gateway: an asynchronous command task.
#pragma once

#include "core/bridge/command_binding.h"
#include "support/json.h"
#include "template_package_broker/gateway_link/template_control.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::recovery {

inline constexpr std::string_view AUTHORING_TRANSACTION_FILE = ".template-authoring-transaction.json";
inline constexpr std::string_view AUTHORING_BACKUP_PREFIX = ".template-authoring-backup-";
inline constexpr std::uint64_t MAX_AUTHORING_TRANSACTION_BYTES = 1'048'576;

struct AuthoringTransaction {
    std::string state;                                // "prepared" or "committed"
    std::string backup;                               // a folder name directly inside the template folder
    std::vector<std::string> bound_instance_ids;      // each binding's identity.templateInstanceId
};

// The transaction file's bytes read strictly: "template.package.authoring_recovery_required" for anything that is
// not JSON with schemaVersion the integer 1, a known state, a backup name of the fixed form and bindings that each
// name an instance as text.
[[nodiscard]] std::expected<AuthoringTransaction, std::string> parse_authoring_transaction(std::string_view bytes);

// The instance the template folder's transaction belongs to: the folder's own descriptor, else the backup's.
[[nodiscard]] std::expected<std::string, std::string> authoring_recovery_instance(std::filesystem::path const& template_dir);

// Null once the Gateway has recovered the transaction, else the error text.
[[nodiscard]] std::expected<Json, std::string> template_package_broker_recover_authoring(TemplateControlPort const& port,
    std::string const& template_id, std::string const& existing_file_path);

[[nodiscard]] CommandBindings authoring_recovery_command_bindings();

} // namespace template_package_broker::recovery
