/*
 * Collects the arguments of a JSON proxy command into one request.
 */
#include "auth/corvenath/tovrel_api/json_request_arguments.h"

#include "auth/corvenath/command_arguments.h"

namespace auth_corvenath {

TovrelJsonRequest json_request_of(CommandContext& context)
{
    std::optional<Json> body;
    if (auto value = context.take("body"); !value.is_null())
        body = std::move(value);
    // timeout_ms stays unset here; template_json_body adds it afterwards, and another caller gets
    // a request without a time limit of its own.
    return TovrelJsonRequest {
        .base = base_of(context),
        .token = context.get<std::string>("token"),
        .path = context.get<std::string>("path"),
        .method = context.get<std::string>("method"),
        .headers = headers_of(context),
        .body = std::move(body),
        .execution_id = execution_id_of(context),
    };
}

} // namespace auth_corvenath
