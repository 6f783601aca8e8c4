/*
 * Ties a command to the root and identity it started under by taking a snapshot and later
 * comparing it with fresh reads. context() takes the snapshot, assert_current() repeats the reads
 * and compares, and prepare_operation() takes an operation's lock between the two. No result is
 * kept here, so a check speaks only for the moment it is made, and callers repeat it around their
 * changes.
 */
#include "template_package_broker/import_commands/command_context.h"

#include "shell/app_handle.h"
#include "support/json.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/template_binding.h"

#include <vector>

namespace template_package_broker::import_commands {

// A JSON array keeps the two ids apart where plain joining would not: "a" with "bc" gives
// ["a","bc"], "ab" with "c" gives ["ab","c"]. Operations are looked up by this exact text, so the
// order of the ids and the compact form must not change.
std::expected<std::string, std::string> identity_key_of(TemplateMaintenanceIdentity const& identity)
{
    try {
        return Json::array({ identity.cloud_external_user_id, identity.cloud_company_id }).dump();
    } catch (Json::exception const&) {
        return std::unexpected(std::string(STAGE_FAILED));
    }
}

std::expected<ImportCommandContext, std::string> context()
{
    auto bound = current_root_and_identity();
    if (!bound)
        return std::unexpected(std::move(bound.error()));
    // Made while the identity is still whole; the return below moves it out of `bound`.
    auto key = identity_key_of(bound->identity);
    if (!key)
        return std::unexpected(std::move(key.error()));
    return ImportCommandContext { std::move(bound->root), std::move(bound->identity), std::move(*key) };
}

// Equal when both yield the same components, so "a/b" and "a/b/" match; nothing on disk is consulted.
static bool same_root_components(std::filesystem::path const& left, std::filesystem::path const& right)
{
    // Iterating "a/b/" yields "a", "b" and an empty last part, which is dropped here. "." and ".."
    // stay as they are, so "a/./b" does not equal "a/b".
    auto const without_empty = [](std::filesystem::path const& path) {
        std::vector<std::filesystem::path> parts;
        for (auto const& part : path)
            if (!part.empty())
                parts.push_back(part);
        return parts;
    };
    return without_empty(left) == without_empty(right);
}

std::expected<void, std::string> assert_current(
    std::filesystem::path const& template_root, TemplateMaintenanceIdentity const& identity)
{
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    if (!same_root_components(*root, template_root))
        return std::unexpected(std::string(IDENTITY_CHANGED));
    auto const current = mcp_editable_config::current_template_maintenance_identity();
    if (!current)
        return std::unexpected(current.error());
    if (*current != identity)
        return std::unexpected(std::string(IDENTITY_CHANGED));
    return {};
}

std::expected<PreparedOperation, std::string> prepare_operation(std::string_view operation_id)
{
    auto captured = context();
    if (!captured)
        return std::unexpected(std::move(captured.error()));
    auto preparation
        = import_transaction::lock_preparation(captured->template_root, operation_id, captured->identity_key);
    if (!preparation)
        return std::unexpected(std::move(preparation.error()));
    // The wait for the lock can outlast a sign-in, so the snapshot is checked again only once the
    // lock is held. On failure the return destroys `preparation`, which gives the lock up.
    if (auto current = assert_current(captured->template_root, captured->identity); !current)
        return std::unexpected(std::move(current.error()));
    return PreparedOperation { std::move(*captured), std::move(*preparation) };
}

void phase(shell::AppHandle& app, std::string_view operation_id, std::string_view phase_name)
{
    OrderedJson payload = OrderedJson::object();
    payload["operationId"] = operation_id;
    payload["phase"] = phase_name;
    app.emit_event(PROGRESS_EVENT, payload);
}

} // namespace template_package_broker::import_commands
