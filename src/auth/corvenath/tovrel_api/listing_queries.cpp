/*
 * Sends the read-only GET queries and turns raw bytes into JSON text. The marketplace listing and
 * the summary check their arguments, build an endpoint and share one helper, which runs the call
 * and answers the checked reply whole. Template bytes take another path: the rules must admit the
 * path before send_raw_get sends anything, and the body is then read under a size limit. The
 * queries share no state but constants, and their errors come back as text.
 */
#include "auth/corvenath/tovrel_api/listing_queries.h"

#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/tovrel_allow_lists.h"
#include "auth/corvenath/tovrel_skill_package.h"
#include "auth/corvenath/tovrel_api/raw_get.h"
#include "auth/corvenath/tovrel_api/response_bytes.h"
#include "auth/corvenath/tovrel_api/tovrel_call.h"

#include <charconv>

namespace auth_corvenath {

namespace {

constexpr std::chrono::milliseconds LISTING_BUDGET{12'000};
constexpr std::chrono::milliseconds TEMPLATE_BYTES_BUDGET{20'000};

// Views, not copies: the text behind them must outlive the query. Both callers pass string
// literals, which last for the whole program.
struct WholeReplyTexts {
    std::string_view log_event;
    std::string_view log_message;
    std::string_view client_failure;
    std::string_view action;
    std::string_view request_label;
    std::string_view reading_label;
};

// A GET with Accept JSON and no forwarded headers whose 2xx reply is the answer, whole.
std::expected<Json, std::string> whole_reply_query(net::Url endpoint, std::string bearer,
                                                  std::optional<std::string> execution_id, WholeReplyTexts const& texts)
{
    // Repeating is allowed because the query only reads. request_label serves twice, as the
    // transport label here and as the label handed to run_checked_tovrel_call.
    CorvenathCall call{
        .endpoint = std::move(endpoint),
        .bearer_token = std::move(bearer),
        .log_event = texts.log_event,
        .log_message = std::string(texts.log_message),
        .client_failure = texts.client_failure,
        .action = texts.action,
        .retry = true,
        .budget = LISTING_BUDGET,
        .execution_id = std::move(execution_id),
        .transport_label = texts.request_label,
        .transport_failure = TransportFailureText::TovrelFailureCode,
        .reading_label = texts.reading_label,
    };
    auto payload = run_checked_tovrel_call(call, texts.request_label);
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    return Json(*payload);
}

} // namespace

std::expected<Json, std::string> corvenath_tovrel_template_marketplace(std::optional<std::string> base,
                                                                     std::string const& token,
                                                                     std::optional<std::string> execution_id)
{
    auto bearer = trimmed(token);
    // The trimmed copy is both tested and sent, so a token of spaces stops here, before an
    // endpoint is built or a request is made.
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto endpoint = corvenath_endpoint(view_of(base), "/api/tovrel/templates/marketplace.json");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    return whole_reply_query(std::move(*endpoint), std::move(bearer), std::move(execution_id),
                             {.log_event = "auth.tovrel.template_marketplace",
                              .log_message = "Tovrel template marketplace",
                              .client_failure = "build Tovrel template marketplace client failed",
                              .action = "tovrel_template_marketplace",
                              .request_label = "Tovrel template marketplace request",
                              .reading_label = "Tovrel template marketplace"});
}

std::expected<Json, std::string> corvenath_tovrel_summary(std::optional<std::string> base, std::string const& token,
                                                         std::string const& company_id,
                                                         std::optional<std::string> const& user_id,
                                                         std::optional<std::string> execution_id)
{
    auto bearer = trimmed(token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    auto const company = trimmed(company_id);
    if (company.empty())
        return std::unexpected(std::string("Tovrel company id is empty"));
    auto endpoint = corvenath_endpoint(view_of(base), "/api/tovrel/usage/summary");
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    // Encoding keeps a separator inside an identifier from starting a new parameter: the company
    // "a&b" becomes company_id=a%26b.
    auto query = "company_id=" + form_urlencoded(company);
    // A missing user and a blank one are treated alike and leave the parameter out. Company "c1"
    // with user " u7 " gives company_id=c1&user_id=u7, with a blank user just company_id=c1.
    if (auto const user = trimmed(user_id.value_or("")); !user.empty())
        query += "&user_id=" + form_urlencoded(user);
    endpoint->set_query(query);
    return whole_reply_query(std::move(*endpoint), std::move(bearer), std::move(execution_id),
                             {.log_event = "auth.tovrel.summary",
                              .log_message = "Tovrel summary",
                              .client_failure = "build Tovrel summary client failed",
                              .action = "tovrel_summary",
                              .request_label = "Tovrel summary request",
                              .reading_label = "Tovrel summary"});
}

std::expected<std::string, std::string>
corvenath_tovrel_template_bytes(std::optional<std::string> base, std::string const& token, std::string const& path,
                                std::optional<ForwardedHeaders> const& headers, std::optional<std::string> execution_id,
                                TovrelRequestRules const& rules)
{
    auto bearer = trimmed(token);
    if (bearer.empty())
        return std::unexpected(std::string(EMPTY_TOKEN_TEXT));
    // The same trimmed text is tested by the rules and used for the endpoint, so what is requested
    // is what was admitted. Keep the test ahead of corvenath_endpoint_from_path.
    auto const service_path = trimmed(path);
    if (!rules.template_path_allowed(service_path))
        return std::unexpected("unsupported Tovrel template bytes path: " + tovrel_path_for_error(service_path));
    auto endpoint = corvenath_endpoint_from_path(view_of(base), service_path);
    if (!endpoint)
        return std::unexpected(std::move(endpoint.error()));
    // RawGet keeps headers by reference, which holds because the parameter outlives this blocking
    // call. No accept is given, so send_raw_get adds no Accept header.
    auto response = send_raw_get({
        .endpoint = std::move(*endpoint),
        .bearer_token = std::move(bearer),
        .headers = headers,
        .execution_id = std::move(execution_id),
        .budget = TEMPLATE_BYTES_BUDGET,
        .log_event = "auth.tovrel.template_bytes",
        .log_message = "Tovrel template bytes",
        .client_failure = "build Tovrel template bytes client failed",
        .action = "tovrel_template_bytes",
        .request_label = "Tovrel template bytes request",
        .error_reading_label = "Tovrel template bytes error",
    });
    // A reply outside 2xx is already an error text here, so what is read below is the body of a
    // 2xx reply.
    if (!response)
        return std::unexpected(std::move(response.error()));
    // NB: The reply goes to the interface whole, as a list of numbers; without a bound a wrong path could make
    // the application hold any amount.
    auto bytes = read_corvenath_response_bytes(std::move(*response), "Tovrel template bytes", TOVREL_TEMPLATE_BYTES_LIMIT);
    if (bytes)
        return std::move(*bytes);
    // Only the size failure gets a fixed text of this query; other read failures keep the text of
    // the reader.
    if (bytes.error().kind == ResponseBytesError::Kind::TooLarge)
        return std::unexpected(std::string("Tovrel template bytes response exceeds the size limit"));
    return std::unexpected(std::move(bytes.error().text));
}

// Writes the numbers straight into one buffer sized for the worst case, then cuts it to the length
// written. For the bytes 1 and 2 the buffer is 10 long and "[1,2]" fills 5 of it; empty input
// yields "[]".
std::vector<std::uint8_t> byte_array_json_text(std::string_view bytes)
{
    // "[", at most three digits and a comma per byte, "]": reserved once, so the text never moves.
    std::vector<std::uint8_t> text(bytes.size() * 4 + 2);
    // std::to_chars writes through char pointers, while the result is a vector of std::uint8_t;
    // both cover the same storage.
    auto* out = reinterpret_cast<char*>(text.data());
    *out++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            *out++ = ',';
        // The cast keeps high bytes positive: 0xFF is written as 255, not as -1 where char is
        // signed. Three places suffice for 0 to 255, so to_chars cannot run out of room here.
        out = std::to_chars(out, out + 3, static_cast<unsigned char>(bytes[i])).ptr;
    }
    *out++ = ']';
    // For n bytes above none the text takes at most 4n + 1 places, and 2 for none, so this resize
    // never grows the buffer.
    text.resize(static_cast<std::size_t>(out - reinterpret_cast<char*>(text.data())));
    return text;
}

} // namespace auth_corvenath
