/*
 * Translates interface commands into usage service calls. A command body reads its named arguments
 * from the CommandContext, fills the call's parameters or request struct, and passes the outcome
 * to tovrel_answer, which makes it a JSON answer or a command failure; template_bytes_body builds
 * its answer itself. The bodies keep nothing between calls: the upload bodies borrow the
 * TemplateUploadCancellationRegistry from the context's state, and the package chunk borrows the
 * package broker's state as well. The table at the end ties command names to bodies and to the
 * pool they run on.
 */
#include "auth/corvenath/tovrel_api/commands.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "auth/corvenath/command_arguments.h"
#include "auth/corvenath/tovrel_api/api_key_requests.h"
#include "auth/corvenath/tovrel_api/json_proxies.h"
#include "auth/corvenath/tovrel_api/json_request_arguments.h"
#include "auth/corvenath/tovrel_api/listing_queries.h"
#include "auth/corvenath/tovrel_api/template_upload_operations.h"
#include "auth/corvenath/tovrel_api/template_package_chunk.h"
#include "auth/corvenath/tovrel_api/template_uploads.h"
#include "template_package_broker/foundation/broker_state.h"

#include <array>

namespace auth_corvenath {

namespace {

// Takes the result by value so that both the error text and the JSON tree can be moved out instead
// of copied.
CommandResult tovrel_answer(std::expected<Json, std::string> result)
{
    // The error string goes to the interface unchanged, so the wording chosen by the called
    // function is what the caller of the command sees.
    if (!result)
        return command_failure(std::move(result.error()));
    return std::move(*result);
}

// Rebuilds the raw bytes from an argument that arrives as a list of numbers: [80, 75, 3, 4]
// becomes a four-byte string. The string is only a container here; zero bytes and bytes above 127
// are kept, because the range constructor does not stop at a terminator.
std::string tovrel_bytes(CommandContext& context)
{
    auto const list = context.take("bytes").get<std::vector<std::uint8_t>>();
    return std::string(list.begin(), list.end());
}

CommandResult template_marketplace_body(CommandContext& context)
{
    return tovrel_answer(corvenath_tovrel_template_marketplace(base_of(context), context.get<std::string>("token"),
                                                               execution_id_of(context)));
}

CommandResult summary_body(CommandContext& context)
{
    // The company must be named, while the user may be left out; optional_text carries that
    // difference on to the call.
    return tovrel_answer(corvenath_tovrel_summary(base_of(context), context.get<std::string>("token"),
                                                  context.get<std::string>("companyId"),
                                                  optional_text(context, "userId"), execution_id_of(context)));
}

// The one body that bypasses tovrel_answer: its call yields raw bytes, not JSON, so the answer is
// written out as JSON text here.
CommandResult template_bytes_body(CommandContext& context)
{
    auto bytes = corvenath_tovrel_template_bytes(base_of(context), context.get<std::string>("token"),
                                                 context.get<std::string>("path"), headers_of(context),
                                                 execution_id_of(context), tovrel_allow_list_rules());
    if (!bytes)
        return command_failure(std::move(bytes.error()));
    // Writes the bytes straight to the text of a JSON array, which avoids building a JSON node for
    // each byte of a large template.
    auto text = byte_array_json_text(*bytes);
    // Swapping with a temporary gives the buffer back at the end of this statement, whereas
    // clear() may keep the capacity. The text is complete by now, so the raw copy need not stay in
    // memory beside it.
    std::string().swap(*bytes);
    return ReadyJson(std::move(text));
}

CommandResult personal_api_key_body(CommandContext& context)
{
    return tovrel_answer(corvenath_tovrel_personal_api_key_ensure(base_of(context), context.get<std::string>("token"),
                                                                  context.get<std::string>("userId"),
                                                                  execution_id_of(context)));
}

CommandResult company_api_key_body(CommandContext& context)
{
    // Only the company and the enterprise user's identifier are required next to the token; the
    // names, codes, period and timeout may be absent. The argument names are camelCase and the
    // fields snake_case, so a renamed field must not change the quoted name the interface sends.
    return tovrel_answer(corvenath_tovrel_company_api_key_ensure(CompanyApiKeyRequest{
        .base = base_of(context),
        .token = context.get<std::string>("token"),
        .company_id = context.get<std::string>("companyId"),
        .company_name = optional_text(context, "companyName"),
        .enterprise_code = optional_text(context, "enterpriseCode"),
        .enterprise_user_id = context.get<std::string>("enterpriseUserId"),
        .enterprise_user_name = optional_text(context, "enterpriseUserName"),
        .period_key = optional_text(context, "periodKey"),
        .execution_id = execution_id_of(context),
        .timeout_ms = context.get_optional<std::uint64_t>("timeoutMs"),
    }));
}

CommandResult connector_json_body(CommandContext& context)
{
    // The same proxy function also carries the three publication requests, so a change to its
    // checks affects both this command and connector publication.
    return tovrel_answer(corvenath_tovrel_connector_json(json_request_of(context), tovrel_allow_list_rules()));
}

CommandResult template_chunk_body(CommandContext& context)
{
    // The rules object is a temporary that lives until the whole call expression ends, long enough
    // for the upload to use it. It holds the address of the registry kept in the context's state,
    // which is how a chunk upload gets access to cancellations.
    return tovrel_answer(corvenath_tovrel_template_chunk(
        TemplateChunkUpload{
            .base = base_of(context),
            .token = context.get<std::string>("token"),
            .path = context.get<std::string>("path"),
            .bytes = tovrel_bytes(context),
            .headers = headers_of(context),
            .operation_id = optional_text(context, "operationId"),
            .execution_id = execution_id_of(context),
        },
        TovrelAllowListRules(&context.state<TemplateUploadCancellationRegistry>())));
}

CommandResult template_package_chunk_body(CommandContext& context)
{
    // Unlike template_chunk_body, this sends no bytes from the interface: bytes stays empty, and
    // uploadRef, offset and length name the piece instead. The broker state goes along with them
    // as the first argument.
    return tovrel_answer(corvenath_tovrel_template_package_chunk(context.state<template_package_broker::TemplatePackageBrokerState>(),
        TemplatePackageChunk{
            .upload = TemplateChunkUpload{
                .base = base_of(context),
                .token = context.get<std::string>("token"),
                .path = context.get<std::string>("path"),
                .bytes = {},
                .headers = headers_of(context),
                .operation_id = optional_text(context, "operationId"),
                .execution_id = execution_id_of(context),
            },
            .upload_ref = context.get<std::string>("uploadRef"),
            .offset = context.get<std::uint64_t>("offset"),
            .length = context.get<std::uint64_t>("length"),
        },
        TovrelAllowListRules(&context.state<TemplateUploadCancellationRegistry>())));
}

CommandResult template_asset_upload_body(CommandContext& context)
{
    // Sends an asset in one request, with its bytes given inline as for a template chunk.
    // Description and MIME type may be missing, but templateId and name may not.
    return tovrel_answer(corvenath_tovrel_template_asset_upload(
        TemplateAssetUpload{
            .base = base_of(context),
            .token = context.get<std::string>("token"),
            .template_id = context.get<std::string>("templateId"),
            .name = context.get<std::string>("name"),
            .description = optional_text(context, "description"),
            .mime_type = optional_text(context, "mimeType"),
            .bytes = tovrel_bytes(context),
            .headers = headers_of(context),
            .operation_id = optional_text(context, "operationId"),
            .execution_id = execution_id_of(context),
        },
        TovrelAllowListRules(&context.state<TemplateUploadCancellationRegistry>())));
}

} // namespace

CommandBindings tovrel_command_bindings()
{
    // The array's size follows from its entries, so a new command needs only a new line. Static
    // storage keeps the table alive after the function returns, which matters if the returned
    // CommandBindings merely refers to it.
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "corvenath_tovrel_template_marketplace", .body = template_marketplace_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_summary", .body = summary_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_bytes", .body = template_bytes_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_personal_api_key_ensure", .body = personal_api_key_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_company_api_key_ensure", .body = company_api_key_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_connector_json", .body = connector_json_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_chunk", .body = template_chunk_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_package_chunk", .body = template_package_chunk_body,
                       .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_asset_upload", .body = template_asset_upload_body, .run_on = RunOn::BlockingPool},
    };
    return BINDINGS;
}

} // namespace auth_corvenath
