#include "auth/corvenath/tovrel_api/commands.h"

#include "app/bridge/command_context.h"
#include "app/bridge/command_error.h"
#include "auth/corvenath/tovrel_api/api_key_requests.h"
#include "auth/corvenath/tovrel_api/json_proxies.h"
#include "auth/corvenath/tovrel_api/listing_queries.h"
#include "auth/corvenath/tovrel_api/template_uploads.h"

#include <array>

namespace auth_corvenath {

namespace {

CommandResult tovrel_answer(std::expected<Json, std::string> result)
{
    if (!result)
        return command_failure(std::move(result.error()));
    return std::move(*result);
}

std::optional<std::string> tovrel_optional_text(CommandContext const& context, std::string_view key)
{
    return context.get_optional<std::string>(key);
}

std::optional<std::string> tovrel_base(CommandContext const& context)
{
    return tovrel_optional_text(context, "corvenathAuthBase");
}

std::optional<std::string> tovrel_execution_id(CommandContext const& context)
{
    return tovrel_optional_text(context, "executionId");
}

std::optional<ForwardedHeaders> tovrel_headers(CommandContext const& context)
{
    auto const& headers = context.value("headers");
    if (!headers.is_object())
        return std::nullopt;
    ForwardedHeaders forwarded;
    for (auto const& [name, value] : headers.items())
        forwarded.emplace(name, value.get<std::string>());
    return forwarded;
}

std::string tovrel_bytes(CommandContext& context)
{
    auto const list = context.take("bytes").get<std::vector<std::uint8_t>>();
    return std::string(list.begin(), list.end());
}

CommandResult template_marketplace_body(CommandContext& context)
{
    return tovrel_answer(corvenath_tovrel_template_marketplace(tovrel_base(context), context.get<std::string>("token"),
                                                               tovrel_execution_id(context)));
}

CommandResult summary_body(CommandContext& context)
{
    return tovrel_answer(corvenath_tovrel_summary(tovrel_base(context), context.get<std::string>("token"),
                                                  context.get<std::string>("companyId"),
                                                  tovrel_optional_text(context, "userId"), tovrel_execution_id(context)));
}

CommandResult template_bytes_body(CommandContext& context)
{
    auto bytes = corvenath_tovrel_template_bytes(tovrel_base(context), context.get<std::string>("token"),
                                                 context.get<std::string>("path"), tovrel_headers(context),
                                                 tovrel_execution_id(context), stand_in_tovrel_request_rules());
    if (!bytes)
        return command_failure(std::move(bytes.error()));
    return json_byte_array(*bytes);
}

CommandResult personal_api_key_body(CommandContext& context)
{
    return tovrel_answer(corvenath_tovrel_personal_api_key_ensure(tovrel_base(context), context.get<std::string>("token"),
                                                                  context.get<std::string>("userId"),
                                                                  tovrel_execution_id(context)));
}

CommandResult company_api_key_body(CommandContext& context)
{
    return tovrel_answer(corvenath_tovrel_company_api_key_ensure(CompanyApiKeyRequest{
        .base = tovrel_base(context),
        .token = context.get<std::string>("token"),
        .company_id = context.get<std::string>("companyId"),
        .company_name = tovrel_optional_text(context, "companyName"),
        .enterprise_code = tovrel_optional_text(context, "enterpriseCode"),
        .enterprise_user_id = context.get<std::string>("enterpriseUserId"),
        .enterprise_user_name = tovrel_optional_text(context, "enterpriseUserName"),
        .period_key = tovrel_optional_text(context, "periodKey"),
        .execution_id = tovrel_execution_id(context),
        .timeout_ms = context.get_optional<std::uint64_t>("timeoutMs"),
    }));
}

CommandResult connector_json_body(CommandContext& context)
{
    std::optional<Json> body;
    if (auto value = context.take("body"); !value.is_null())
        body = std::move(value);
    return tovrel_answer(corvenath_tovrel_connector_json(
        TovrelJsonRequest{
            .base = tovrel_base(context),
            .token = context.get<std::string>("token"),
            .path = context.get<std::string>("path"),
            .method = context.get<std::string>("method"),
            .headers = tovrel_headers(context),
            .body = std::move(body),
            .execution_id = tovrel_execution_id(context),
        },
        stand_in_tovrel_request_rules()));
}

CommandResult template_chunk_body(CommandContext& context)
{
    return tovrel_answer(corvenath_tovrel_template_chunk(
        TemplateChunkUpload{
            .base = tovrel_base(context),
            .token = context.get<std::string>("token"),
            .path = context.get<std::string>("path"),
            .bytes = tovrel_bytes(context),
            .headers = tovrel_headers(context),
            .operation_id = tovrel_optional_text(context, "operationId"),
            .execution_id = tovrel_execution_id(context),
        },
        stand_in_tovrel_request_rules()));
}

CommandResult template_asset_upload_body(CommandContext& context)
{
    return tovrel_answer(corvenath_tovrel_template_asset_upload(
        TemplateAssetUpload{
            .base = tovrel_base(context),
            .token = context.get<std::string>("token"),
            .template_id = context.get<std::string>("templateId"),
            .name = context.get<std::string>("name"),
            .description = tovrel_optional_text(context, "description"),
            .mime_type = tovrel_optional_text(context, "mimeType"),
            .bytes = tovrel_bytes(context),
            .headers = tovrel_headers(context),
            .operation_id = tovrel_optional_text(context, "operationId"),
            .execution_id = tovrel_execution_id(context),
        },
        stand_in_tovrel_request_rules()));
}

} // namespace

CommandBindings tovrel_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "corvenath_tovrel_template_marketplace", .body = template_marketplace_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_summary", .body = summary_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_bytes", .body = template_bytes_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_personal_api_key_ensure", .body = personal_api_key_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_company_api_key_ensure", .body = company_api_key_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_connector_json", .body = connector_json_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_chunk", .body = template_chunk_body, .run_on = RunOn::BlockingPool},
        CommandBinding{.name = "corvenath_tovrel_template_asset_upload", .body = template_asset_upload_body, .run_on = RunOn::BlockingPool},
    };
    return BINDINGS;
}

} // namespace auth_corvenath
