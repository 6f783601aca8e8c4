#include "auth/corvenath/error_mapping.h"

#include "auth/corvenath/network_log.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <optional>

namespace auth_corvenath {

namespace {

std::optional<std::string> string_at(Json const& value, char const* key)
{
    if (!value.is_object())
        return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// error.message, else error as a text, else the top-level message; trimmed, blank counts as none.
std::optional<std::string> reply_message(Json const& payload)
{
    std::optional<std::string> message;
    if (payload.is_object() && payload.contains("error")) {
        auto const& error = payload["error"];
        message = error.is_string() ? std::optional(error.get<std::string>()) : string_at(error, "message");
    }
    if (!message)
        message = string_at(payload, "message");
    if (!message)
        return std::nullopt;
    return string_utils::non_empty_string(string_utils::trim_white_space(*message));
}

std::optional<std::string> reply_code(Json const& payload)
{
    if (!payload.is_object() || !payload.contains("error"))
        return std::nullopt;
    return string_at(payload["error"], "code");
}

bool is_execution_id(std::string const& text)
{
    auto const alnum = [](char c) { return ascii::is_alnum(c); };
    if (text.empty() || text.size() > 128 || !alnum(text.front()))
        return false;
    for (char c : text) {
        if (!alnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

std::string transport_code(net::HttpError const& error)
{
    if (error.is_timeout())
        return "network_timeout";
    if (error.is_connect())
        return "network_unreachable";
    return "network_error";
}

std::string map_send_error(std::string_view event, net::HttpError const& error, net::Url const& endpoint,
                           std::string_view label)
{
    auto const code = transport_code(error);
    log_corvenath_error(event, str_cat(label, " failed code=", code, " timeout=", error.is_timeout(),
                                       " connect=", error.is_connect(), " endpoint=", redacted_url_for_log(endpoint)));
    return str_cat(label, " failed: ", code);
}

} // namespace

// The text with every copy of the token replaced. NB: A short token would match ordinary words of the message
// and tell more by what it hides than it keeps.
static std::string without_token(std::string text, std::optional<std::string_view> bearer_token)
{
    if (!bearer_token)
        return text;
    auto const token = string_utils::trim_white_space(*bearer_token);
    if (token.size() < 8)
        return text;
    constexpr std::string_view SHOWN = "[REDACTED]";
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + SHOWN.size()))
        text.replace(at, token.size(), SHOWN);
    return text;
}

static std::string error_text_from_payload(std::uint16_t status, Json const& payload, std::string_view label,
                                           std::optional<std::string_view> bearer_token)
{
    auto message = reply_message(payload);
    if (message)
        message = without_token(std::move(*message), bearer_token);
    auto const code = reply_code(payload);
    if (code) {
        bool const migrating = status == 409 && *code == "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS";
        if (migrating)
            return Json{{"code", *code}, {"status", 409}}.dump();
        bool const storage = (status == 500 || status == 503)
            && (*code == "ENTERPRISE_STORAGE_CONNECTION_FAILED" || *code == "ENTERPRISE_STORAGE_CREDENTIALS_INVALID");
        if (storage)
            return Json{{"code", *code}, {"status", 503}}.dump();
        if (label == "Tovrel template request" && status == 400 && *code == "TEMPLATE_CONNECTOR_PACKAGE_INVALID") {
            auto execution_id = string_at(payload, "execution_id");
            Json const id = execution_id && is_execution_id(*execution_id) ? Json(*execution_id) : Json(nullptr);
            return Json{{"code", *code}, {"executionId", id}, {"message", message.value_or("")}, {"status", 400}}.dump();
        }
    }
    if ((status < 500 || status > 599) && message)
        return str_cat("Corvenath ", label, " failed: ", *message, " (HTTP ", status, ")");
    return str_cat("Corvenath ", label, " failed: HTTP ", status);
}

std::string corvenath_error_from_payload(net::Url const& endpoint, std::uint16_t status, Json const& payload,
                                         std::string_view label, std::optional<std::string_view> bearer_token)
{
    log_corvenath_error("auth.corvenath.http_failed",
                        str_cat(label, " failed with HTTP ", status, " @ ", redacted_url_for_log(endpoint)));
    return without_token(error_text_from_payload(status, payload, label, bearer_token), bearer_token);
}

std::string map_tovrel_send_error(net::HttpError error, net::Url const& endpoint, std::string_view label)
{
    return map_send_error("auth.tovrel.send_failed", error, endpoint, label);
}

std::string map_feedback_send_error(net::HttpError error, net::Url const& endpoint, std::string_view label)
{
    return map_send_error("auth.feedback.send_failed", error, endpoint, label);
}

} // namespace auth_corvenath
