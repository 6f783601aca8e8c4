#include "knowledge/object_storage/commands.h"

#include "app/bridge/command_context.h"
#include "app/bridge/command_error.h"
#include "knowledge/object_storage/json_proxy.h"
#include "knowledge/object_storage/upload_operations.h"

#include <array>

namespace knowledge_object_storage {

namespace {

CommandResult json_request_body(CommandContext& context)
{
    std::optional<Json> json_body;
    if (auto body = context.take("jsonBody"); !body.is_null())
        json_body = std::move(body);
    auto response = knowledge_dravo_json_request(KnowledgeJsonRequest{
        .gateway_base = context.get<std::string>("gatewayBase"),
        .path = context.get<std::string>("path"),
        .method = context.get<std::string>("method"),
        .authorization = context.get<std::string>("authorization"),
        .idempotency_key = context.get_optional<std::string>("idempotencyKey"),
        .json_body = std::move(json_body),
    });
    if (!response)
        return command_failure(std::move(response.error()));
    return to_ordered_json(*response);
}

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
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "knowledge_dravo_json_request", .body = json_request_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "knowledge_upload_operation_begin", .body = operation_body<knowledge_upload_operation_begin>},
        CommandBinding{.name = "knowledge_upload_operation_cancel", .body = operation_body<knowledge_upload_operation_cancel>},
        CommandBinding{.name = "knowledge_upload_operation_end", .body = operation_body<knowledge_upload_operation_end>},
    };
    return BINDINGS;
}

} // namespace knowledge_object_storage
