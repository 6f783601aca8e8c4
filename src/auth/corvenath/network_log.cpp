/*
 * Writes log records for service calls under one component and echoes some of them to standard
 * error. Plain lines go through log_with_level, network records through log_corvenath_network with
 * a JSON data object. For a response body, the two body-read functions pick level and event and
 * let response_log_data turn the response's context into that object. Nothing is kept between
 * calls.
 */
#include "auth/corvenath/network_log.h"

#include "logging/log_writer.h"
#include "logging/runtime_log_config.h"
#include "logging/stderr_line.h"
#include "support/str_cat.h"

#include <cstdio>

namespace auth_corvenath {

void log_corvenath_info(std::string_view event, std::string_view message)
{
    logging::log_with_level(logging::LogLevel::Info, LOG_COMPONENT, event, message);
}

void log_corvenath_warn(std::string_view event, std::string_view message)
{
    logging::log_with_level(logging::LogLevel::Warn, LOG_COMPONENT, event, message);
}

void log_corvenath_error(std::string_view event, std::string_view message)
{
    logging::log_with_level(logging::LogLevel::Error, LOG_COMPONENT, event, message);
}

static void print_stderr(std::string const& line) { logging::write_stderr_line(line); }

void log_corvenath_endpoint(std::string_view event, std::string_view message, net::Url const& endpoint)
{
    // Built once, so both outputs carry the same redacted address. The message itself goes out as
    // given.
    std::string text = std::string(message) + " endpoint=" + redacted_url_for_log(endpoint);
    print_stderr("[auth] " + text);
    log_corvenath_info(event, text);
}

void log_corvenath_network(std::string_view level, std::string_view event, std::string_view request_execution_id,
                           std::string_view message, Json data)
{
    // The echo comes before the record and does not depend on its being written; `data` is left
    // out of it.
    if (level == "error" || logging::debug_stderr_enabled()) {
        print_stderr("[corvenath-auth] " + std::string(event) + " request_id=" + std::string(request_execution_id) + " "
                     + std::string(message));
    }
    // The record only borrows: its pointer to `data` is good no longer than this call.
    logging::LogInputView record{
        .level = level,
        .source = logging::NATIVE_SOURCE,
        .component = LOG_COMPONENT,
        .event = event,
        .message = message,
        .category = std::string_view("network"),
        .request_id = request_execution_id,
        .data = &data,
    };
    (void)logging::write_log(record); // logging never fails a request
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since)
{
    auto const elapsed = std::chrono::steady_clock::now() - since;
    // `since` may lie ahead of now; without this test -1 ms would turn into 18446744073709551615
    // in the unsigned cast.
    if (elapsed.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Json response_log_data(CorvenathResponseLogContext const& context, std::optional<std::uint64_t> body_bytes)
{
    // A response without a usable identifier is no mismatch: request "a" with response "b" gives
    // true, with "unknown" false.
    bool const mismatch = context.response_execution_id != "unknown"
        && context.response_execution_id != context.request_execution_id;
    // NB: Filled member by member: a braced list builds every member as a pair first and copies it again into the
    // object, and this record goes with every response read.
    Json data = Json::object();
    auto& members = data.get_ref<Json::object_t&>();
    members.emplace("requestExecutionId", context.request_execution_id);
    members.emplace("responseExecutionId", context.response_execution_id);
    members.emplace("executionIdMismatch", mismatch);
    members.emplace("action", context.action);
    members.emplace("endpoint", context.endpoint);
    members.emplace("attempt", context.attempt);
    members.emplace("maxAttempts", context.max_attempts);
    members.emplace("status", context.status);
    // Both times are taken while the record is built, so for a body read they include the reading.
    // The first runs from the request's start, the second from the current attempt's.
    members.emplace("elapsedMs", elapsed_ms(context.request_start));
    members.emplace("attemptElapsedMs", elapsed_ms(context.attempt_start));
    members.emplace("edgeIp", context.edge_ip);
    members.emplace("clientIp", context.client_ip);
    // Null means the size is not known, which differs from an empty body's 0.
    members.emplace("bodyBytes", body_bytes ? Json(*body_bytes) : Json(nullptr));
    return data;
}

void log_response_body_read(std::optional<CorvenathResponseLogContext> const& context, std::string_view label,
                            std::uint64_t body_bytes)
{
    if (!context)
        return;
    log_corvenath_network("info", "auth.network.request_complete", context->request_execution_id,
                          str_cat(label, " response body read completed"), response_log_data(*context, body_bytes));
}

void log_response_body_failure(std::optional<CorvenathResponseLogContext> const& context, std::string_view label,
                               net::HttpError const& error)
{
    if (!context)
        return;
    // The response's members sit one level down under "response" here, while a completed read has
    // them at the top. No size is passed, so bodyBytes is null.
    Json data{
        {"stage", "read_body"},
        {"timeout", error.is_timeout()},
        {"connect", error.is_connect()},
        {"response", response_log_data(*context, std::nullopt)},
    };
    log_corvenath_network("warn", "auth.network.request_failed", context->request_execution_id,
                          str_cat(label, " response body read failed"), std::move(data));
}

std::string redacted_url_for_log(net::Url const& url)
{
    net::Url copy = url;
    // Must be read before the query is dropped, since the copy no longer tells afterwards.
    bool const had_query = copy.has_query();
    copy.set_query(std::nullopt);
    copy.clear_fragment();
    copy.clear_user_info();
    auto text = copy.to_string();
    // The fragment is already gone, so the marker lands in the query's place: "/cb?code=abc#top"
    // becomes "/cb?query=redacted".
    if (had_query)
        text += "?query=redacted";
    return text;
}

std::string_view corvenath_error_stage(net::HttpError const& error)
{
    // The order matters when several tests hold: a connect that timed out is reported as a connect
    // failure, not as a slow response.
    if (error.is_connect())
        return "connect_or_tls";
    if (error.is_timeout())
        return "wait_response_timeout";
    if (error.is_body())
        return "read_body";
    return "transport";
}

} // namespace auth_corvenath
