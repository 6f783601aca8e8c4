/*
 * Building the parse request splits one attachment object in two: its credentials go into a
 * provider under `context`, and the rest passes through the shared normaliser into `attachment`.
 * The two parts meet again only in the params of the finished command frame.
 */
#include "gateway/client/attachment_parse_frame.h"

#include "gateway/client/attachment.h"
#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

#include <vector>

namespace gateway_client {

// Both the base and the token must be non-blank, otherwise there is no provider at all; `userId`
// and `companyId` alone do not make one.
static std::optional<Json> attachment_provider(Json const& attachment)
{
    auto const api_base = trimmed_non_blank(string_member(attachment, "authApiBase"));
    auto const token = trimmed_non_blank(string_member(attachment, "authToken"));
    if (!api_base || !token)
        return std::nullopt;
    Json provider = Json::object();
    provider["authApiBase"] = *api_base;
    provider["authToken"] = *token;
    insert_optional_string(provider, "userId", string_member(attachment, "userId"));
    insert_optional_string(provider, "companyId", string_member(attachment, "companyId"));
    return provider;
}

std::expected<Json, std::string> build_attachment_parse_frame(Json attachment,
                                                              std::optional<std::string_view> work_dir,
                                                              std::optional<std::string_view> session_id,
                                                              std::string_view command_id)
{
    // Must come before the move below, which gives the attachment away; the normalised record no
    // longer has these members.
    std::optional<Json> provider = attachment_provider(attachment);
    std::vector<Json> single;
    single.push_back(std::move(attachment));
    std::vector<Json> records = normalize_gateway_attachments(std::move(single));
    // The normaliser drops an element that is not an object, so an empty list means that the one
    // attachment was refused.
    if (records.empty())
        return std::unexpected(std::string("attachment.parse attachment is required"));

    Json params = Json::object();
    params["attachment"] = std::move(records.front());
    insert_optional_string(params, "sessionId", session_id);
    Json context = Json::object();
    insert_optional_string(context, "workDir", work_dir);
    if (provider)
        context["attachmentProvider"] = std::move(*provider);
    // Without a working folder and a provider, the `context` key is left out instead of being sent
    // empty.
    if (!context.empty())
        params["context"] = std::move(context);
    return build_gateway_command_frame("attachment.parse", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
