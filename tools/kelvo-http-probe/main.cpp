// kelvo-http-probe: sends identity-service requests through the real transport, one per JSON line on standard
// input, and answers one line each on standard output, in order. For tests and for checking a service by hand:
//   printf '{"method":"GET","base":"http://127.0.0.1:7880","path":"/api/corvenath/auth/me"}\n' | kelvo-http-probe
// Request fields: method, base?, path, headers? ({name: value} or [[name, value]...]), body? (text),
// timeoutMs? (12000), redirects? (true), retry? (false), executionId?, action? ("probe"), label? ("probe request").
// Answers: {"status", "body"} (plus "error" outside 2xx), or {"error": text}. It logs like kelvo and waits for
// its DNS snapshots before it exits.
#include "auth/corvenath/dns_snapshot.h"
#include "auth/corvenath/error_mapping.h"
#include "auth/corvenath/http_transport.h"
#include "logging/log_batch_writer.h"
#include "net/http_request.h"
#include "support/json.h"

#include <iostream>
#include <string>

namespace {

// One parsed input line. Initial values apply when a field is absent; the optionals keep "not
// given" apart from an empty text.
struct ProbeRequest {
    std::string method;
    std::optional<std::string> base;
    std::string path;
    net::HttpHeaders headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{12000};
    bool redirects = true;
    bool retry = false;
    std::optional<std::string> execution_id;
    std::string action = "probe";
    std::string label = "probe request";
};

// Accepts both header notations. The array form keeps the given order and can repeat a name, which
// an object can't. One wrong entry rejects all headers.
std::expected<net::HttpHeaders, std::string> read_headers(Json const& value)
{
    net::HttpHeaders headers;
    if (value.is_object()) {
        for (auto const& [name, text] : value.items()) {
            if (!text.is_string())
                return std::unexpected("header values must be texts");
            headers.emplace_back(name, text.get<std::string>());
        }
        return headers;
    }
    if (!value.is_array())
        return std::unexpected("headers must be an object or an array of pairs");
    for (auto const& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return std::unexpected("each header must be a pair of texts");
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
}

std::expected<ProbeRequest, std::string> read_request(std::string const& line)
{
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object,
    // so it shares the error below.
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_object())
        return std::unexpected("request line must be a JSON object");
    ProbeRequest request;
    // Missing required fields and wrong types throw inside this block, and the catch turns them
    // into an error text, so one bad line doesn't end the program.
    try {
        request.method = value.at("method").get<std::string>();
        request.path = value.at("path").get<std::string>();
        // For base, headers, body and executionId, an explicit null counts as absent.
        if (auto it = value.find("base"); it != value.end() && !it->is_null())
            request.base = it->get<std::string>();
        if (auto it = value.find("headers"); it != value.end() && !it->is_null()) {
            auto headers = read_headers(*it);
            if (!headers)
                return std::unexpected(headers.error());
            request.headers = std::move(*headers);
        }
        if (auto it = value.find("body"); it != value.end() && !it->is_null())
            request.body = it->get<std::string>();
        // The default covers only a missing key; here and in the fields below, null is a type
        // error.
        request.timeout = std::chrono::milliseconds(value.value("timeoutMs", std::uint64_t{12000}));
        request.redirects = value.value("redirects", true);
        request.retry = value.value("retry", false);
        if (auto it = value.find("executionId"); it != value.end() && !it->is_null())
            request.execution_id = it->get<std::string>();
        request.action = value.value("action", std::string("probe"));
        request.label = value.value("label", std::string("probe request"));
    } catch (Json::exception const& error) {
        return std::unexpected(std::string("bad request line: ") + error.what());
    }
    return request;
}

// Runs one request from endpoint to reply. A failure before the whole body has been read gives an
// object with just "error"; once the text is there, status and body are reported even for an error
// status.
Json answer(ProbeRequest const& probe)
{
    auto endpoint = auth_corvenath::corvenath_endpoint_from_path(probe.base, probe.path);
    if (!endpoint)
        return Json{{"error", endpoint.error()}};
    // The client is made anew for each request, since timeout and redirect handling can differ
    // from line to line.
    auto client = auth_corvenath::corvenath_http_client_with_redirects(probe.timeout, probe.redirects);
    if (!client)
        return Json{{"error", client.error()}};
    net::HttpRequest request;
    request.method = probe.method;
    request.url = endpoint->to_string();
    request.headers = probe.headers;
    if (probe.body)
        request.body = *probe.body;
    // A view into the probe, which outlives the call.
    std::optional<std::string_view> execution_id;
    if (probe.execution_id)
        execution_id = *probe.execution_id;
    auto sent = auth_corvenath::send_corvenath_request(*client, std::move(request), probe.timeout, *endpoint, probe.action,
                                                       execution_id, probe.retry);
    if (!sent)
        return Json{{"error", auth_corvenath::map_tovrel_send_error(std::move(sent.error()), *endpoint, probe.label)}};
    // Read before the next line moves the response away.
    auto const status = sent->status();
    auto text = auth_corvenath::read_corvenath_response_text(std::move(*sent), "Corvenath " + probe.label);
    if (!text)
        return Json{{"error", text.error()}};
    Json reply{{"status", status}, {"body", *text}};
    // Anything outside 200 to 299 counts as an error, so 204 passes while 304 also gets an "error"
    // field.
    if (status < 200 || status > 299) {
        Json payload = Json::parse(*text, nullptr, false);
        // A body that isn't JSON, such as an HTML error page, is passed on as null.
        if (payload.is_discarded())
            payload = nullptr;
        std::optional<std::string_view> bearer_token;
        for (auto const& [name, value] : probe.headers) {
            // "Bearer " is seven characters, so "Bearer abc" yields "abc". The prefix must match
            // in case, and with several such headers the last one wins.
            if (net::same_header_name(name, "authorization") && std::string_view(value).starts_with("Bearer "))
                bearer_token = std::string_view(value).substr(7);
        }
        reply["error"] = auth_corvenath::corvenath_error_from_payload(*endpoint, status, payload, probe.label, bearer_token);
    }
    return reply;
}

} // namespace

// Handles one line completely before reading the next, which keeps answers in input order. Failed
// requests show up only in their answers; the exit code stays 0.
int main()
{
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines get no answer, so a caller should count only the others.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto request = read_request(line);
        Json reply = request ? answer(*request) : Json{{"error", request.error()}};
        // The compact dump escapes line breaks, keeping each answer on one line. Invalid UTF-8 in
        // a body is replaced instead of throwing, and the flush lets a caller on a pipe read the
        // answer before sending more.
        std::cout << reply.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }
    (void)auth_corvenath::wait_for_corvenath_dns_snapshots(std::chrono::seconds(5)); // diagnostics, best effort
    // Logging is shut down last, after the wait for the snapshots of at most five seconds.
    logging::shutdown_logging();
    return 0;
}
