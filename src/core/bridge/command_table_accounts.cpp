// Entries of the sign-in, identity-service and API-key commands, and of the knowledge storage requests.
#include "core/bridge/command_table_entries.h"

namespace command_table_detail {

// The order inside each list is the order of checking: a corvenath_local_login call lacking both
// username and password is told about username. Keys are matched exactly against the payload's
// members, so renaming one here breaks callers that still send the old name.
static void add_sign_in_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("start_login_flow", {
        app(),
        optional_text("cloudWebUrl"),
        optional_text("envKey"),
        optional_text("locale"),
        optional_text("authBackend"),
        optional_text("authFlavor"),
        optional_text("loginPath"),
        optional_text("corvenathAuthBase"),
        optional_text("traceId"),
        optional_text("deviceId"),
    }));
    // With no arguments declared there is nothing to check, so whatever payload comes with the
    // call is accepted.
    table.push_back(synchronous("cancel_login_flow"));
    table.push_back(asynchronous("start_logout_flow", {app(), text("logoutUrl")}));
    table.push_back(asynchronous("exchange_corvenath_desktop_code", {
        optional_text("corvenathAuthBase"),
        text("code"),
        text("state"),
        text("deviceId"),
        optional_text("executionId"),
    }));
    table.push_back(asynchronous("corvenath_current_user", {
        optional_text("corvenathAuthBase"),
        text("token"),
        optional_text("executionId"),
    }));
    table.push_back(asynchronous("corvenath_current_user_access", {
        optional_text("corvenathAuthBase"),
        text("token"),
        optional_text("executionId"),
    }));
    // The body refuses a patch that is not an object with its own text.
    table.push_back(asynchronous("corvenath_update_user_profile", {
        optional_text("corvenathAuthBase"),
        text("token"),
        any("patch"),
        optional_text("executionId"),
    }));
    table.push_back(asynchronous("corvenath_department_chains", {
        optional_text("corvenathAuthBase"),
        text("token"),
        optional_text("executionId"),
    }));
    // The bytes argument is a JSON array of numbers, each checked as U8, so 256 or -1 anywhere in
    // it rejects the call. An isPublic of null counts as absent, but the text "true" is an error.
    table.push_back(asynchronous("corvenath_feedback_upload_v2", {
        optional_text("corvenathAuthBase"),
        text("token"),
        text("name"),
        optional_text("mimeType"),
        bytes("bytes"),
        optional(boolean("isPublic")),
        optional(text_map("headers")),
        optional_text("executionId"),
    }));
    // The id list may be absent, null or empty, yet its items may not be null: ["a", null] fails
    // on the second item.
    table.push_back(asynchronous("corvenath_feedback_submit_v2", {
        optional_text("corvenathAuthBase"),
        text("token"),
        text("description"),
        optional(list_of("attachmentFileIds", ValueType::Text)),
        optional(text_map("headers")),
        optional_text("executionId"),
    }));
    table.push_back(asynchronous("corvenath_local_login", {
        optional_text("corvenathAuthBase"),
        text("username"),
        text("password"),
        optional_text("executionId"),
    }));
    // The body is required but may hold any JSON value: a call with "body": null passes, while one
    // without the key fails.
    table.push_back(asynchronous("corvenath_company_session_mutation", {
        optional_text("corvenathAuthBase"),
        text("token"),
        text("path"),
        any("body"),
        optional_text("executionId"),
    }));
    table.push_back(asynchronous("corvenath_logout", {
        optional_text("corvenathAuthBase"),
        text("token"),
        optional_text("googleAccessToken"),
        optional_text("executionId"),
    }));
    // text() asks only for a string, so an empty key passes this check and reaches the command's
    // body.
    table.push_back(synchronous("save_api_key", {text("key")}));
    table.push_back(synchronous("save_api_key_for_env", {text("envKey"), text("key")}));
    table.push_back(synchronous("get_api_key"));
    table.push_back(synchronous("get_api_key_for_env", {text("envKey")}));
    table.push_back(synchronous("has_api_key"));
}

static void add_knowledge_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // For jsonBody, null and absent both pass, and CommandContext::get_optional reads both as
    // none. A body that must tell them apart has to look at the payload another way.
    table.push_back(asynchronous_blocking("knowledge_dravo_download_to_file", {
        renderer_fs_state(),
        text("gatewayBase"),
        text("path"),
        text("method"),
        text("authorization"),
        optional_text("idempotencyKey"),
        optional(any("jsonBody")),
        text("destinationPath"),
    }));
    table.push_back(asynchronous("knowledge_dravo_json_request", {
        text("gatewayBase"),
        text("path"),
        text("method"),
        text("authorization"),
        optional_text("idempotencyKey"),
        optional(any("jsonBody")),
    }));
    // Three commands share one declaration, so a change here affects them all. The names are
    // string literals, so views of them stay valid after the loop's temporary list is gone.
    for (std::string_view name :
         {"knowledge_upload_operation_begin", "knowledge_upload_operation_cancel", "knowledge_upload_operation_end"})
        table.push_back(synchronous(name, {knowledge_upload_registry(), text("operationId")}));
    // jsonBody and binaryBody are checked independently, so a call with both or with neither
    // passes; this declaration does not make them exclusive. An empty binaryBody array is a
    // present value, unlike null.
    table.push_back(asynchronous("knowledge_object_storage_request", {
        knowledge_upload_registry(),
        text("gatewayBase"),
        text("path"),
        text("method"),
        text("authorization"),
        optional_text("contentType"),
        optional(any("jsonBody")),
        optional(bytes("binaryBody")),
        optional_text("operationId"),
    }));
    // Here binaryBody is not wrapped in optional(), so null or a missing key is refused, while an
    // empty array passes because it has no items to check.
    table.push_back(asynchronous("knowledge_oss_upload_part", {
        knowledge_upload_registry(),
        text("signedUrl"),
        text("method"),
        text_map("headers"),
        bytes("binaryBody"),
        optional_text("operationId"),
    }));
}

// Sign-in entries come before the knowledge ones; swapping the two calls would shift the positions
// of both groups in command_table::all().
void add_account_commands(std::vector<CommandSpec>& table)
{
    add_sign_in_commands(table);
    add_knowledge_commands(table);
}

} // namespace command_table_detail
