// The request to the Gateway to parse one attachment for a conversation's context. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// Prefix of the command identifiers of attachment-parse requests, by which their replies reach their waiters.
inline constexpr std::string_view ATTACHMENT_PARSE_COMMAND_PREFIX = "desktop_attachment_parse";

// "attachment.parse": the attachment normalised at position 0 (refused when it is not a JSON object), the optional
// session identifier, and a `context` with the optional working folder and, when the attachment object carries a
// non-blank `authApiBase` and `authToken`, the attachment provider. The provider's members never reach the
// normalised attachment itself.
[[nodiscard]] std::expected<Json, std::string> build_attachment_parse_frame(Json attachment,
                                                                           std::optional<std::string_view> work_dir,
                                                                           std::optional<std::string_view> session_id,
                                                                           std::string_view command_id);

} // namespace gateway_client
