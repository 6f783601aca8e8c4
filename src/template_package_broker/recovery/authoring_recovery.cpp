/*
 * Asks the Gateway to recover an unfinished authoring commit, after working out from the files on
 * disk which template instance it belongs to. The command body passes a template identifier and a
 * file path; the recover function notes the current binding, checks the path, derives the instance
 * from the transaction file and a descriptor, and sends one control request. After the reply it
 * compares the binding with the one noted at the start, then checks the answer's fields. No state
 * is kept between calls.
 */
#include "template_package_broker/recovery/authoring_recovery.h"

#include "core/bridge/command_context.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "file_system/file_system_read.h"
#include "support/strict_json.h"
#include "template_package_broker/gateway_link/template_gateway.h"
#include "runtime/runtime.h"
#include "runtime/timer_service.h"
#include "support/ascii.h"
#include "support/strict_json.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/template_binding.h"
#include "template_package_broker/gateway_link/template_gateway.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/package/package_path.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace template_package_broker::recovery {

namespace {

std::unexpected<std::string> authoring_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// Accepts the prefix followed by 1 to 128 ASCII letters, digits, "_" or "-". With no slash or dot
// allowed after the prefix, joining the name to the template folder can only reach a direct child:
// a suffix of "a1" passes, "../x" does not.
bool is_backup_name(std::string_view name)
{
    if (!name.starts_with(AUTHORING_BACKUP_PREFIX))
        return false;
    auto const rest = name.substr(AUTHORING_BACKUP_PREFIX.size());
    return !rest.empty() && rest.size() <= 128 && std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
        return ascii::is_alnum(c) || c == '_' || c == '-';
    });
}

} // namespace

std::expected<AuthoringTransaction, std::string> parse_authoring_transaction(std::string_view bytes)
{
    auto const parsed = strict_json::parse_outside(bytes);
    if (!parsed || !parsed->is_object())
        return authoring_error(AUTHORING_RECOVERY_REQUIRED);
    Json const& document = *parsed;
    auto const version = document.find("schemaVersion");
    // The integer test is needed beside the comparison, because the JSON library treats 1.0 and 1
    // as equal; a file with 1.0 is refused.
    if (version == document.end() || !version->is_number_integer() || *version != 1)
        return authoring_error(AUTHORING_RECOVERY_REQUIRED);
    auto const state = document.find("state");
    // Both states are accepted and lead down the same path here; the difference is left to the
    // Gateway.
    if (state == document.end() || !state->is_string() || (*state != "prepared" && *state != "committed"))
        return authoring_error(AUTHORING_RECOVERY_REQUIRED);
    auto const backup = document.find("backup");
    if (backup == document.end() || !backup->is_string() || !is_backup_name(backup->get_ref<std::string const&>()))
        return authoring_error(AUTHORING_RECOVERY_REQUIRED);
    auto const bindings = document.find("bindings");
    if (bindings == document.end() || !bindings->is_array())
        return authoring_error(AUTHORING_RECOVERY_REQUIRED);
    AuthoringTransaction transaction { state->get<std::string>(), backup->get<std::string>(), {} };
    // One malformed binding refuses the whole file, so a partial list is never returned. An empty
    // array is valid and gives no identifiers.
    for (auto const& binding : *bindings) {
        if (!binding.is_object())
            return authoring_error(AUTHORING_RECOVERY_REQUIRED);
        auto const identity = binding.find("identity");
        if (identity == binding.end() || !identity->is_object())
            return authoring_error(AUTHORING_RECOVERY_REQUIRED);
        auto const instance = identity->find("templateInstanceId");
        if (instance == identity->end() || !instance->is_string())
            return authoring_error(AUTHORING_RECOVERY_REQUIRED);
        transaction.bound_instance_ids.push_back(instance->get<std::string>());
    }
    return transaction;
}

std::expected<std::string, std::string> authoring_recovery_instance(fs::path const& template_dir)
{
    auto const path = template_dir / AUTHORING_TRANSACTION_FILE;
    // The read is capped at 1 MiB, and a failed read gives the same error as a malformed file.
    auto const bytes = file_system::read_regular_file(path, MAX_AUTHORING_TRANSACTION_BYTES);
    if (!bytes)
        return authoring_error(AUTHORING_RECOVERY_REQUIRED);
    auto const transaction = parse_authoring_transaction(*bytes);
    if (!transaction)
        return std::unexpected(transaction.error());

    std::expected<std::string, std::string> instance = authoring_error(MAINTENANCE_RECOVERY_REQUIRED);
    struct stat descriptor {};
    // The template folder's own descriptor is preferred. When stat can't reach it, as when the
    // commit stopped with the descriptor only in the backup, the instance is read from the backup
    // folder named by the transaction.
    if (::stat((template_dir / "template-instance.json").c_str(), &descriptor) == 0) {
        instance = native_instance_id(template_dir);
    } else {
        auto const backup_dir = template_dir / transaction->backup;
        auto const exists = install_directory_exists(backup_dir);
        if (!exists)
            return std::unexpected(exists.error());
        instance = native_instance_id(backup_dir);
    }
    if (!instance)
        return std::unexpected(instance.error());
    // Each binding must name the instance found on disk: with instance "a", bindings for "a" and
    // "a" pass, while "a" and "b" are refused. Without bindings there is nothing to contradict the
    // descriptor, and its instance is returned.
    for (auto const& bound : transaction->bound_instance_ids) {
        if (bound != *instance)
            return authoring_error(AUTHORING_RECOVERY_REQUIRED);
    }
    return instance;
}

std::expected<Json, std::string> template_package_broker_recover_authoring(
    TemplateControlPort const& port, std::string const& template_id, std::string const& existing_file_path)
{
    // Must come before the identifier is joined to the root below, since it becomes a folder name
    // there.
    if (!package::package_path::valid_template_directory_id(template_id))
        return authoring_error(PATH_INVALID);
    // Kept for the whole call: its root locates the template, and its identity and root are
    // compared again after the Gateway has answered.
    auto const bound = current_template_binding();
    if (!bound)
        return std::unexpected(bound.error());
    auto const template_dir = bound->root / template_id;
    static constexpr std::array<std::string_view, 1> ALLOWED { AUTHORING_TRANSACTION_FILE };
    // The caller's path is only checked against the one permitted file name in this template's
    // folder. The file read afterwards is found from the template folder, not from this text.
    if (auto fixed = package::package_path::validate_fixed_template_path(template_dir, fs::path(existing_file_path), ALLOWED); !fixed)
        return std::unexpected(fixed.error());
    auto const instance = authoring_recovery_instance(template_dir);
    if (!instance)
        return std::unexpected(instance.error());
    auto const reply = request_template_control(
        port, "template.authoring.recover", Json { { "templateId", template_id }, { "templateInstanceId", *instance } });
    if (!reply)
        return std::unexpected(reply.error());
    // The identity or the root may have changed while the request was waiting, so this comes
    // before the reply is examined; an answer obtained under another binding is not accepted.
    if (auto same = check_template_binding(bound->identity, bound->root, MAINTENANCE_RECOVERY_REQUIRED); !same)
        return std::unexpected(std::move(same.error()));
    // A reply that is not an object yields end(), so a missing field, a wrong type and a wrong
    // value all come out as false without reading through an invalid iterator.
    auto const text_is = [&](char const* key, std::string const& expected) {
        auto const found = reply->is_object() ? reply->find(key) : reply->end();
        return found != reply->end() && found->is_string() && *found == expected;
    };
    auto const recovered = reply->is_object() ? reply->find("recovered") : reply->end();
    // The reply must repeat both identifiers and carry the boolean true: "recovered" given as 1,
    // as the text "true" or as false is refused. The error then says recovery is still required,
    // since the Gateway's success is not established.
    if (!text_is("templateId", template_id) || !text_is("templateInstanceId", *instance) || recovered == reply->end()
        || !recovered->is_boolean() || !recovered->get<bool>())
        return authoring_error(MAINTENANCE_RECOVERY_REQUIRED);
    // Success carries no data; null only tells the caller that the checks passed.
    return Json(nullptr);
}

namespace {

CommandResult recover_authoring_body(CommandContext& context)
{
    auto const gateway = template_gateway(context.app());
    auto answer = template_package_broker_recover_authoring(
        gateway.control_port(), context.get<std::string>("templateId"), context.get<std::string>("existingFilePath"));
    if (!answer)
        return command_failure(std::move(answer.error()));
    return OrderedJson(nullptr);
}

} // namespace

CommandBindings authoring_recovery_command_bindings()
{
    // Static storage keeps the table alive after the function returns.
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_recover_authoring", .body = recover_authoring_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker::recovery
