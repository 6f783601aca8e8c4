/*
 * Turns the arguments of the knowledge commands into request structs, runs the matching operation
 * and turns its result into a command answer. Each body takes the same path: read the named
 * arguments from the context, call the operation, then return command_failure with its error or a
 * JSON value. The two upload requests and the begin, cancel and end commands share one
 * KnowledgeUploadCancellationRegistry, where the operationId ties them together.
 */
#include "knowledge/object_storage/commands.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "knowledge/object_storage/download_to_file.h"
#include "knowledge/object_storage/json_proxy.h"
#include "knowledge/object_storage/object_storage_request.h"
#include "knowledge/object_storage/oss_upload_part.h"
#include "knowledge/object_storage/upload_operations.h"

#include <array>

namespace knowledge_object_storage {

namespace {

// A byte list the argument reader has checked (integers 0 to 255) as raw bytes.
std::optional<std::string> bytes_of(Json const& list)
{
    // Null means no body at all, while an empty list gives an empty string, so the caller can tell
    // the two apart.
    if (list.is_null())
        return std::nullopt;
    std::string bytes;
    bytes.reserve(list.size());
    // Each number becomes one byte: [72, 105] gives "Hi", and 200 keeps its bit pattern 0xC8 even
    // where char is signed.
    for (auto const& value : list)
        bytes.push_back(static_cast<char>(value.get<std::uint8_t>()));
    return bytes;
}

std::optional<Json> json_body_of(CommandContext& context)
{
    // An explicit null counts as no body, so a literal JSON null cannot be sent; {}, false and 0
    // are values and pass through.
    if (auto body = context.take("jsonBody"); !body.is_null())
        return body;
    return std::nullopt;
}

CommandResult json_request_body(CommandContext& context)
{
    auto json_body = json_body_of(context);
    // The one request in this table that is given a wait limit by its body, derived by the context
    // from DRAVO_REQUEST_TIMEOUT.
    auto response = knowledge_dravo_json_request(KnowledgeJsonRequest{
        .gateway_base = context.get<std::string>("gatewayBase"),
        .path = context.get<std::string>("path"),
        .method = context.get<std::string>("method"),
        .authorization = context.get<std::string>("authorization"),
        .idempotency_key = context.get_optional<std::string>("idempotencyKey"),
        .json_body = std::move(json_body),
        .timeout = context.wait_limit(DRAVO_REQUEST_TIMEOUT),
    });
    if (!response)
        return command_failure(std::move(response.error()));
    return to_ordered_json(*response);
}

CommandResult object_storage_request_body(CommandContext& context)
{
    // The JSON and the binary body are both handed on as optionals, and no choice between them is
    // made here. The operationId is optional too, whereas begin, cancel and end require one.
    auto response = knowledge_object_storage_request(context.state<KnowledgeUploadCancellationRegistry>(),
                                                     KnowledgeObjectStorageRequest{
                                                         .gateway_base = context.get<std::string>("gatewayBase"),
                                                         .path = context.get<std::string>("path"),
                                                         .method = context.get<std::string>("method"),
                                                         .authorization = context.get<std::string>("authorization"),
                                                         .content_type = context.get_optional<std::string>("contentType"),
                                                         .json_body = json_body_of(context),
                                                         .binary_body = bytes_of(context.take("binaryBody")),
                                                         .operation_id = context.get_optional<std::string>("operationId"),
                                                     });
    if (!response)
        return command_failure(std::move(response.error()));
    return to_ordered_json(*response);
}

CommandResult oss_upload_part_body(CommandContext& context)
{
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto const& [name, value] : context.value("headers").items())
        headers.emplace_back(name, value.get<std::string>());
    // A null binaryBody becomes an empty string here, so unlike the object storage request a part
    // cannot be told apart from one sent without a body.
    auto response = knowledge_oss_upload_part(context.state<KnowledgeUploadCancellationRegistry>(),
                                              KnowledgeOssUploadPart{
                                                  .signed_url = context.get<std::string>("signedUrl"),
                                                  .method = context.get<std::string>("method"),
                                                  .headers = std::move(headers),
                                                  .binary_body = bytes_of(context.take("binaryBody")).value_or(""),
                                                  .operation_id = context.get_optional<std::string>("operationId"),
                                              });
    if (!response)
        return command_failure(std::move(response.error()));
    return to_ordered_json(*response);
}

CommandResult download_to_file_body(CommandContext& context)
{
    // The content goes to the destination file, so success is answered with null. The runtime is
    // passed as a pointer to the context's own and is not owned by the options.
    auto done = knowledge_dravo_download_to_file(context.state<RendererFsAccess>(),
        KnowledgeDownloadRequest{
            .gateway_base = context.get<std::string>("gatewayBase"),
            .path = context.get<std::string>("path"),
            .method = context.get<std::string>("method"),
            .authorization = context.get<std::string>("authorization"),
            .idempotency_key = context.get_optional<std::string>("idempotencyKey"),
            .json_body = json_body_of(context),
            .destination_path = context.get<std::string>("destinationPath"),
        },
        KnowledgeDownloadOptions{.runtime = &context.runtime()});
    if (!done)
        return command_failure(std::move(done.error()));
    return OrderedJson(nullptr);
}

// The operation is a template argument and not a parameter, so each instance is a plain function
// that fits the body field of the constant table. It must take the registry and an operation id,
// and its result must test false on failure and carry an error that command_failure accepts.
template <auto Operation>
CommandResult operation_body(CommandContext& context)
{
    auto done = Operation(context.state<KnowledgeUploadCancellationRegistry>(), context.get<std::string>("operationId"));
    if (!done)
        return command_failure(std::move(done.error()));
    return OrderedJson(nullptr);
}

} // namespace

CommandBindings command_bindings()
{
    // Only the JSON request names where it runs and only the download names a lane; the others
    // take the defaults of CommandBinding. The table is static, so a result that refers to it
    // stays valid after the return.
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "knowledge_dravo_json_request", .body = json_request_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "knowledge_upload_operation_begin", .body = operation_body<knowledge_upload_operation_begin>},
        CommandBinding{.name = "knowledge_upload_operation_cancel", .body = operation_body<knowledge_upload_operation_cancel>},
        CommandBinding{.name = "knowledge_upload_operation_end", .body = operation_body<knowledge_upload_operation_end>},
        CommandBinding{.name = "knowledge_object_storage_request", .body = object_storage_request_body},
        CommandBinding{.name = "knowledge_oss_upload_part", .body = oss_upload_part_body},
        // It applies the renderer write rule, so it starts after the grants and workspace roots sent before it.
        CommandBinding{.name = "knowledge_dravo_download_to_file", .body = download_to_file_body,
                       .lane = CommandLane::RendererFiles},
    };
    return BINDINGS;
}

} // namespace knowledge_object_storage
