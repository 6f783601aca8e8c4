// The whole work of the commit and retry commands: one prepared import carried from its stored source archive to
// an installed template. The archive is checked against the digest recorded at begin, verified and unpacked (v2,
// or legacy v1 without a manifest) into the operation's `verification` folder, bound to the importing user,
// its connectors admitted, and the tree handed to the import store's commit. Progress goes out as
// "template-import-progress" ("checking", "awaiting_confirmation", "saving", "completed"). A failure is recorded
// on the operation unless the identity changed meanwhile; an already committed import answers its receipt again.
// Blocking: runs on one blocking-pool task and holds the operation's preparation lock for the whole call.
#pragma once

#include "template_package_broker/import_transaction/import_receipt.h"

#include <expected>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace template_package_broker::import_commands {

[[nodiscard]] std::expected<import_transaction::ImportReceipt, std::string> commit(
    shell::AppHandle& app, std::string_view operation_id);

} // namespace template_package_broker::import_commands
