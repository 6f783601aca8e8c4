#include "auth/corvenath/http_transport.h"

#include "auth/corvenath/cloud_web_address.h"
#include "auth/corvenath/dns_snapshot.h"
#include "auth/corvenath/header_text.h"
#include "auth/corvenath/retry_policy.h"
#include "runtime/blocking_scope.h"
#include "support/scaled_wait.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <atomic>
#include <cassert>
#include <limits>
#include <thread>
#include <unistd.h>

namespace auth_corvenath {

std::atomic<std::uint64_t> CORVENATH_REQUEST_SEQUENCE{1};

PoisonableMutex<CorvenathHttpClientMap>& CORVENATH_HTTP_CLIENTS()
{
    static PoisonableMutex<CorvenathHttpClientMap> s_clients;
    return s_clients;
}

static std::atomic<double>& corvenath_budget_scale_cell()
{
    static std::atomic<double> s_scale{1.0};
    return s_scale;
}

void set_corvenath_budget_scale(double scale) { corvenath_budget_scale_cell().store(scale); }

double corvenath_budget_scale() { return corvenath_budget_scale_cell().load(); }

static std::uint64_t timeout_key(std::chrono::milliseconds timeout)
{
    auto const count = timeout.count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::expected<net::HttpClient, std::string> corvenath_http_client_with_redirects(std::chrono::milliseconds timeout,
                                                                                 bool redirects_allowed)
{
    auto const key = std::make_pair(timeout_key(timeout), redirects_allowed);
    auto found = CORVENATH_HTTP_CLIENTS().with_locked(
        [&](CorvenathHttpClientMap& clients) -> std::expected<net::HttpClient, std::string> {
            if (auto it = clients.find(key); it != clients.end())
                return it->second;
            net::HttpClientOptions options;
            options.connect_timeout = CORVENATH_CONNECT_TIMEOUT;
            options.timeout = timeout;
            options.max_redirects = redirects_allowed ? CORVENATH_MAX_REDIRECTS : 0;
            options.pool_idle_timeout = std::chrono::seconds(60);
            options.pool_max_idle_per_host = 8;
            options.tcp_keepalive = std::chrono::seconds(30);
            auto client = net::HttpClient::create(options);
            if (!client)
                return std::unexpected("build Corvenath HTTP client failed: " + client.error());
            clients.emplace(key, *client);
            return *client;
        });
    if (!found)
        return std::unexpected("Corvenath HTTP client pool unavailable");
    return std::move(*found);
}

std::expected<net::HttpClient, std::string> corvenath_http_client(std::chrono::milliseconds timeout)
{
    return corvenath_http_client_with_redirects(timeout, true);
}

std::expected<net::Url, std::string> corvenath_endpoint(std::optional<std::string_view> base, std::string_view path)
{
    auto trimmed = string_utils::trim_white_space(base.value_or(""));
    if (trimmed.empty())
        trimmed = DEFAULT_CORVENATH_BASE;
    auto url = net::Url::parse(normalize_cloud_web_url(trimmed));
    if (!url)
        return std::unexpected("invalid Corvenath auth base: " + url.error());
    url->set_path(path);
    url->set_query(std::nullopt);
    url->clear_fragment();
    return url;
}

std::expected<net::Url, std::string> corvenath_endpoint_from_path(std::optional<std::string_view> base,
                                                                  std::string_view path)
{
    auto const trimmed = string_utils::trim_white_space(path);
    if (trimmed.empty() || trimmed.front() != '/')
        return std::unexpected("invalid Corvenath path: " + std::string(trimmed));
    auto const question = trimmed.find('?');
    auto endpoint = corvenath_endpoint(base, trimmed.substr(0, question));
    if (!endpoint)
        return endpoint;
    if (question != std::string_view::npos) {
        auto const query = trimmed.substr(question + 1);
        if (!string_utils::trim_white_space(query).empty())
            endpoint->set_query(query);
    }
    return endpoint;
}

std::string next_corvenath_execution_id()
{
    auto const sequence = CORVENATH_REQUEST_SEQUENCE.fetch_add(1);
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return str_cat("kelvo-", ms < 0 ? 0 : static_cast<std::uint64_t>(ms), "-", static_cast<std::int64_t>(::getpid()),
                   "-", sequence);
}

std::string response_execution_id(net::HttpResponse const& response)
{
    return usable_header_text(response.header("X-Execution-ID")).value_or("unknown");
}

namespace {

struct ExecutionId {
    std::string value;
    bool add_header = true;
};

// No control character but tab, no DEL; bytes from 0x80 up are fine.
bool is_valid_header_value(std::string_view text)
{
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

// `repeatable`: the request could be sent again as it is (a copyable body, a URL and headers that can go out).
ExecutionId choose_execution_id(net::HttpRequest const& request, bool repeatable, std::optional<std::string_view> caller)
{
    if (repeatable) {
        if (auto own = usable_header_text(net::first_header(request.headers, "X-Execution-ID")))
            return ExecutionId{.value = std::move(*own), .add_header = false};
    }
    if (caller) {
        auto const trimmed = string_utils::trim_white_space(*caller);
        if (!trimmed.empty() && is_valid_header_value(trimmed))
            return ExecutionId{.value = std::string(trimmed), .add_header = true};
    }
    return ExecutionId{.value = next_corvenath_execution_id(), .add_header = true};
}

// What every record of one call shares.
struct CallState {
    std::string const& id;
    std::string_view action;
    net::Url const& endpoint;
    std::chrono::milliseconds budget;
    std::chrono::steady_clock::time_point request_start;
    std::uint64_t max_attempts;

    std::uint64_t budget_ms() const { return timeout_key(budget); }
    std::uint64_t budget_remaining_ms() const
    {
        auto const used = elapsed_ms(request_start);
        return used >= budget_ms() ? 0 : budget_ms() - used;
    }
};

void log_transport_record(CallState const& call, std::uint64_t attempt, std::chrono::steady_clock::time_point attempt_start,
                          net::HttpError const& error, std::optional<std::uint64_t> retry_delay_ms)
{
    auto const endpoint = redacted_url_for_log(call.endpoint);
    auto const stage = corvenath_error_stage(error);
    auto const elapsed = elapsed_ms(call.request_start);
    Json data{
        {"requestExecutionId", call.id},
        {"attempt", attempt},
        {"maxAttempts", call.max_attempts},
        {"action", call.action},
        {"stage", stage},
        {"timeout", error.is_timeout()},
        {"connect", error.is_connect()},
        {"elapsedMs", elapsed},
        {"attemptElapsedMs", elapsed_ms(attempt_start)},
        {"retryDelayMs", retry_delay_ms ? Json(*retry_delay_ms) : Json(nullptr)},
        {"retryDelaySource", retry_delay_ms ? Json("connect-policy-jitter") : Json(nullptr)},
        {"totalTimeoutMs", call.budget_ms()},
        {"budgetRemainingMs", call.budget_remaining_ms()},
        {"endpoint", endpoint},
    };
    auto message = str_cat("attempt=", attempt, "/", call.max_attempts, " action=", call.action, " stage=", stage,
                           " timeout=", error.is_timeout(), " connect=", error.is_connect(), " elapsed_ms=", elapsed,
                           " endpoint=", endpoint);
    // NB: The failure record keeps its fixed fields; why a TLS handshake was refused goes in a record of its own.
    if (error.old_tls) {
        log_corvenath_network("warn", "auth.network.tls_refused", call.id, str_cat(error.text(), " endpoint=", endpoint),
                              Json{{"requestExecutionId", call.id}, {"attempt", attempt}, {"endpoint", endpoint}});
    }
    log_corvenath_network("warn", retry_delay_ms ? "auth.network.request_retry" : "auth.network.request_failed", call.id,
                          message, std::move(data));
}

// The keys that the status-retry and the skipped-retry records share.
Json status_record_data(CallState const& call, CorvenathResponseLogContext const& context, std::string const& reason,
                        std::string const& endpoint)
{
    auto const data_of_context = response_log_data(context, std::nullopt);
    return Json{
        {"requestExecutionId", call.id},
        {"responseExecutionId", context.response_execution_id},
        {"executionIdMismatch", data_of_context["executionIdMismatch"]},
        {"attempt", context.attempt},
        {"maxAttempts", call.max_attempts},
        {"action", call.action},
        {"reason", reason},
        {"status", context.status},
        {"elapsedMs", data_of_context["elapsedMs"]},
        {"totalTimeoutMs", call.budget_ms()},
        {"endpoint", endpoint},
    };
}

void log_status_retry(CallState const& call, CorvenathResponseLogContext const& context, RetryDelay const& delay)
{
    auto const endpoint = redacted_url_for_log(call.endpoint);
    auto const reason = str_cat("http_", context.status);
    Json data = status_record_data(call, context, reason, endpoint);
    data["attemptElapsedMs"] = elapsed_ms(context.attempt_start);
    data["retryDelayMs"] = delay.delay_ms;
    data["retryDelaySource"] = retry_delay_source_text(delay.source);
    data["edgeIp"] = context.edge_ip;
    data["clientIp"] = context.client_ip;
    auto message = str_cat("attempt=", context.attempt, "/", call.max_attempts, " action=", call.action, " reason=", reason,
                           " elapsed_ms=", data["elapsedMs"].get<std::uint64_t>(), " edge_ip=", context.edge_ip,
                           " client_ip=", context.client_ip, " endpoint=", endpoint);
    log_corvenath_network("warn", "auth.network.request_retry", call.id, message, std::move(data));
}

void log_retry_skipped(CallState const& call, CorvenathResponseLogContext const& context, RetryDelay const& delay)
{
    auto const endpoint = redacted_url_for_log(call.endpoint);
    Json data = status_record_data(call, context, "deadline_budget_exhausted", endpoint);
    data["retryDelayMs"] = delay.delay_ms;
    auto message = str_cat("attempt=", context.attempt, "/", call.max_attempts, " action=", call.action,
                           " reason=deadline_budget_exhausted status=", context.status, " endpoint=", endpoint);
    log_corvenath_network("warn", "auth.network.request_retry_skipped", call.id, message, std::move(data));
}

void wait_delay(std::uint64_t delay_ms)
{
    runtime::BlockingScope waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms)));
}

CorvenathResponseLogContext context_of(CallState const& call, net::HttpResponse const& response, std::uint64_t attempt,
                                       std::chrono::steady_clock::time_point attempt_start)
{
    return CorvenathResponseLogContext{
        .request_execution_id = call.id,
        .response_execution_id = response_execution_id(response),
        .action = std::string(call.action),
        .endpoint = redacted_url_for_log(call.endpoint),
        .edge_ip = response.peer_ip().value_or("unknown"),
        .client_ip = usable_header_text(response.header("X-ESA-Client-IP")).value_or("unknown"),
        .request_start = call.request_start,
        .attempt_start = attempt_start,
        .attempt = attempt,
        .max_attempts = call.max_attempts,
        .status = response.status(),
    };
}

} // namespace

std::expected<CorvenathResponse, net::HttpError>
send_corvenath_request_with_execution_id(net::HttpClient const& client, net::HttpRequest request,
                                         std::chrono::milliseconds budget, net::Url const& endpoint,
                                         std::string_view action, std::optional<std::string_view> execution_id,
                                         bool retry, net::SendOptions const& send_options)
{
    budget = scaled_wait(budget, corvenath_budget_scale());
    bool const repeatable = request.can_clone() && net::is_buildable(request);
    auto const id = choose_execution_id(request, repeatable, execution_id);
    std::uint64_t const attempts = is_retryable_corvenath_method(request.method) && retry && repeatable ? 2 : 1;
    CallState const call{.id = id.value, .action = action, .endpoint = endpoint, .budget = budget,
                         .request_start = std::chrono::steady_clock::now(), .max_attempts = attempts};
    std::optional<net::HttpRequest> current = std::move(request);
    for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
        assert(current && "every attempt starts with a request");
        std::optional<net::HttpRequest> spare = attempt < attempts ? current->try_clone() : std::nullopt;
        auto const attempt_start = std::chrono::steady_clock::now();
        auto const used = std::chrono::duration_cast<std::chrono::milliseconds>(attempt_start - call.request_start);
        auto const remaining = used >= budget ? std::chrono::milliseconds(0) : budget - used;
        if (id.add_header)
            current->headers.emplace_back("X-Execution-ID", id.value);
        current->timeout = remaining;
        auto sent = [&] {
            runtime::BlockingScope waiting;
            return client.send(std::move(*current), send_options);
        }();
        current.reset();
        if (!sent) {
            auto const delay = corvenath_connect_retry_delay(id.value, attempt);
            bool const retrying = spare && sent.error().kind != net::HttpErrorKind::Abandoned
                && is_retryable_corvenath_error(sent.error())
                && corvenath_retry_fits_budget(call.request_start, budget, delay);
            log_transport_record(call, attempt, attempt_start, sent.error(),
                                 retrying ? std::optional(delay) : std::nullopt);
            if (!retrying) {
                schedule_corvenath_dns_snapshot(endpoint, id.value);
                return std::unexpected(std::move(sent.error()));
            }
            wait_delay(delay);
            current = std::move(spare);
            continue;
        }
        auto context = context_of(call, *sent, attempt, attempt_start);
        if (!spare || !is_retryable_corvenath_status(sent->status()))
            return CorvenathResponse{.response = std::move(*sent), .log_context = std::move(context)};
        auto const delay = corvenath_http_retry_delay(sent->status(), sent->headers(), id.value, attempt);
        if (!corvenath_retry_fits_budget(call.request_start, budget, delay.delay_ms)) {
            log_retry_skipped(call, context, delay);
            return CorvenathResponse{.response = std::move(*sent), .log_context = std::nullopt};
        }
        log_status_retry(call, context, delay);
        wait_delay(delay.delay_ms);
        current = std::move(spare);
    }
    std::unreachable(); // the last attempt has no spare, so it always returns above
}

std::expected<CorvenathResponse, net::HttpError>
send_corvenath_request(net::HttpClient const& client, net::HttpRequest request, std::chrono::milliseconds budget,
                       net::Url const& endpoint, std::string_view action, std::optional<std::string_view> execution_id,
                       bool retry)
{
    return send_corvenath_request_with_execution_id(client, std::move(request), budget, endpoint, action, execution_id,
                                                    retry);
}

std::expected<std::string, std::string> read_corvenath_response_text(CorvenathResponse response, std::string_view label)
{
    auto context = std::move(response.log_context);
    auto body = [&] {
        runtime::BlockingScope waiting;
        return response.response.read_body();
    }();
    if (body) {
        auto text = utf8::lossy(*body);
        log_response_body_read(context, label, static_cast<std::uint64_t>(text.size()));
        return text;
    }
    log_response_body_failure(context, label, body.error());
    return std::unexpected(str_cat("read ", label, " response failed: ", body.error().text()));
}

} // namespace auth_corvenath
