/*
 * Checks API settings by sending one small chat request and returns either the reply text or a
 * short message in English or Chinese. The command overload gathers the arguments; the other trims
 * them, refuses an empty key or base, builds a Scrubber from the key and the secret parts of the
 * base URL, then posts and reads the answer. Transport and status failures go two ways: a scrubbed
 * detail line to stderr, and raw text through sanitize_api_test_error, which picks a message by
 * keyword or status code. The Scrubber has to exist before the first line is printed.
 */
#include "gateway/commands/python_and_test_api.h"

#include "logging/stderr_line.h"
#include "net/http_client.h"
#include "net/url.h"
#include "runtime/blocking_scope.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

namespace gateway_commands {

namespace {

constexpr std::string_view TAG = "[settings:test_api] ";
constexpr std::size_t LOG_CLIP = 500;
constexpr std::string_view REDACTED = "[redacted]";

struct Message {
    std::string_view en;
    std::string_view zh;
};

constexpr Message NO_STATUS = {"An error occurred. Please try again.", "发生错误，请重试。"};
constexpr Message QUOTA = {"Insufficient quota/balance. Please top up your account or wait for quota reset.",
    "模型额度已用完或余额不足。请充值，或等待额度恢复。"};
constexpr Message CERTIFICATE = {
    "TLS certificate verification failed. Please check certificate configuration or proxy settings.",
    "TLS 证书校验失败。请检查证书配置或网络代理设置。"};
// Chosen for an empty base URL or a host name that does not resolve; an HTTP 404 has its own row
// in STATUS_MESSAGES, which speaks of the model.
constexpr Message NOT_FOUND = {"API server not found. Please check your Base URL in Settings.",
    "未找到 API 服务器。请检查设置中的接口地址。"};
constexpr Message CANNOT_CONNECT = {"Cannot connect to API server. Please check your network and Base URL in Settings.",
    "无法连接 API 服务器。请检查网络和设置中的接口地址。"};
constexpr Message TIMED_OUT = {"Request timed out. Please try again.", "请求超时，请重试。"};
constexpr Message UNAUTHORISED = {"Authentication failed (401). Please check your API key in Settings.",
    "鉴权失败 (401)。请在设置中检查 API Key。"};

struct StatusMessage {
    std::string_view status;
    Message message;
};

constexpr std::array STATUS_MESSAGES = {
    StatusMessage{"400", {"Request error (400). The model may not support this input type. Try a different approach.",
                             "请求错误 (400)。该模型可能不支持当前输入类型，请调整后重试。"}},
    StatusMessage{"401", UNAUTHORISED},
    StatusMessage{"402", {"Insufficient credits (402). Please top up in the Kelvo console.",
                             "余额不足 (402)。请前往 Kelvo 控制台充值。"}},
    StatusMessage{"403", {"Access denied (403). Please check your API key permissions.",
                             "访问被拒绝 (403)。请检查 API Key 权限配置。"}},
    StatusMessage{"404", {"Model not found (404). Please check your settings.", "模型不存在 (404)。请检查设置。"}},
    StatusMessage{"429", {"Rate limited (429). Please wait a moment and try again.", "请求过于频繁 (429)。请稍后重试。"}},
    StatusMessage{"500", {"Server error (500). Please try again later.", "服务器错误 (500)。请稍后重试。"}},
    StatusMessage{"502", {"Server temporarily unavailable (502). Please try again.", "服务暂时不可用 (502)。请稍后重试。"}},
    StatusMessage{"503", {"Service overloaded (503). Please try again later.", "服务过载 (503)。请稍后重试。"}},
    StatusMessage{"504", {"Gateway timeout (504). Please try again later.", "网关超时 (504)。请稍后重试。"}},
};

// Words in these lists must be lower case, since they are searched for in text from
// lower_for_matching; an ASCII capital would never match.
constexpr std::string_view QUOTA_WORDS[] = {"insufficient_quota", "quota_exceeded", "quota exceeded",
    "quota exhausted", "quota is not enough", "remain quota", "token quota", "pre_consume_token_quota_failed",
    "billing_limit", "billing limit exceeded", "insufficient credits", "out of credits", "credit balance",
    "balance insufficient", "额度", "配额", "已用完", "余额不足", "超出限额"};
constexpr std::string_view CERTIFICATE_WORDS[] = {"tls certificate verification failed",
    "unable_to_get_issuer_cert_locally", "unable_to_verify_leaf_signature", "self_signed_cert_in_chain",
    "depth_zero_self_signed_cert", "cert_has_expired", "err_tls_cert_altname_invalid", "ssl certificate problem"};
constexpr std::string_view RESOLVE_WORDS[] = {"could not resolve host", "enotfound"};
constexpr std::string_view CONNECT_WORDS[] = {"connection refused", "failed to connect", "econnrefused"};
constexpr std::string_view TIMEOUT_WORDS[] = {"operation timed out", "timed out"};

struct KeywordGroup {
    std::span<std::string_view const> words;
    Message message;
};

// The first group with a hit wins, so the order matters: "Failed to connect: SSL certificate
// problem" yields the certificate message, not the connection one. describe_http_error adds words
// from these groups, so the two have to change together.
constexpr std::array<KeywordGroup, 5> KEYWORD_GROUPS = {{
    {QUOTA_WORDS, QUOTA},
    {CERTIFICATE_WORDS, CERTIFICATE},
    {RESOLVE_WORDS, NOT_FOUND},
    {CONNECT_WORDS, CANNOT_CONNECT},
    {TIMEOUT_WORDS, TIMED_OUT},
}};

std::string pick(Message const& message, bool chinese) { return std::string(chinese ? message.zh : message.en); }

// Unicode lower-casing as far as matching ASCII keywords and ASCII tokens can tell: besides A to Z, only U+0130
// and U+212A have lower-case forms that hold ASCII letters; every other change keeps a character non-ASCII, and
// the CJK keywords have no case.
std::string lower_for_matching(std::string_view text)
{
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (ascii::is_upper(c)) {
            lower.push_back(ascii::to_lower(c));
        } else if (text.substr(i, 2) == "\xC4\xB0") {
            // Two bytes become three here, and the Kelvin sign below shrinks from three to one, so
            // offsets in the result do not fit the original text.
            lower.append("i\xCC\x87");
            ++i;
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
            lower.push_back('k');
            i += 2;
        } else {
            lower.push_back(c);
        }
    }
    return lower;
}

bool contains_any(std::string_view text, std::span<std::string_view const> words)
{
    return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The first token (a run of ASCII letters and digits) of three digits beginning with 4 or 5.
std::optional<std::string> first_status_token(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (!ascii::is_alnum(text[i])) {
            ++i;
            continue;
        }
        // The whole run is taken before it is judged, so "4040" and "v404" give nothing, while the
        // 429 in "(429)." is found.
        std::size_t end = i;
        while (end < text.size() && ascii::is_alnum(text[end]))
            ++end;
        auto const token = text.substr(i, end - i);
        bool const digits = std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; });
        if (token.size() == 3 && digits && (token[0] == '4' || token[0] == '5'))
            return std::string(token);
        i = end;
    }
    return std::nullopt;
}

// What of the base URL could be secret: user information (whole and in parts), query and fragment.
struct BaseParts {
    std::string shown; // the base without them
    std::vector<std::string> secrets;
};

BaseParts split_base(std::string_view base)
{
    BaseParts parts;
    // A text that is no web address ("htp:/x" parses, but as an opaque path) has no parts to tell apart, so
    // all of it is kept out of the lines.
    auto const url = net::Url::parse_any_scheme(base);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
        parts.shown = "\"[redacted]\"";
        parts.secrets.emplace_back(base);
        return parts;
    }
    auto const hidden_from = base.find_first_of("?#");
    if (hidden_from != std::string_view::npos) {
        auto const hidden = base.substr(hidden_from + 1);
        // Only a query can be followed by a fragment: "?key=abcd#part" gives "key=abcd" and
        // "part", whereas after a leading '#' the rest is one fragment, even with a '?' in it.
        auto const hash = base[hidden_from] == '?' ? hidden.find('#') : std::string_view::npos;
        parts.secrets.emplace_back(hidden.substr(0, hash));
        if (hash != std::string_view::npos)
            parts.secrets.emplace_back(hidden.substr(hash + 1));
        // Cut before looking for user information, so a '/' or '@' in the query cannot be taken
        // for part of the authority.
        base = base.substr(0, hidden_from);
    }
    auto const scheme_end = base.find("://");
    std::size_t const authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto const authority_end = std::min(base.find('/', authority), base.size());
    // The last '@' ends the user information, so a password that holds an '@' is still covered
    // whole.
    auto const at = base.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) {
        parts.shown = std::string(base);
        return parts;
    }
    auto const user_info = base.substr(authority, at);
    parts.secrets.emplace_back(user_info);
    if (auto const colon = user_info.find(':'); colon != std::string_view::npos) {
        parts.secrets.emplace_back(user_info.substr(0, colon));
        parts.secrets.emplace_back(user_info.substr(colon + 1));
    }
    parts.shown = str_cat(base.substr(0, authority), base.substr(authority + at + 1));
    return parts;
}

// Replaces every secret in the text; longer ones first, so a part never leaves the rest of a whole behind.
// NB: Texts under four bytes are left alone: replacing every "p" of a line hides nothing and garbles the rest.
class Scrubber {
public:
    explicit Scrubber(std::vector<std::string> secrets) : m_secrets(std::move(secrets))
    {
        std::erase_if(m_secrets, [](std::string const& secret) { return secret.size() < 4; });
        std::ranges::sort(m_secrets, [](auto const& a, auto const& b) { return a.size() > b.size(); });
    }

    [[nodiscard]] std::string operator()(std::string text) const
    {
        for (auto const& secret : m_secrets) {
            // The search goes on behind the inserted mark. Starting again at the same place would
            // loop forever on a secret such as "redacted", which the mark itself contains.
            for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + REDACTED.size()))
                text.replace(at, secret.size(), REDACTED);
        }
        return text;
    }

private:
    std::vector<std::string> m_secrets;
};

// NB: Texts that are clipped are scrubbed before, so a cut cannot leave the first half of a secret behind.
void print_line(Scrubber const& scrub, std::string_view line)
{
    logging::write_stderr_line(str_cat(TAG, scrub(std::string(line))));
    std::fflush(stderr);
}

// The HTTP layer's text with the word the message table looks for, where curl's own wording lacks it: a time-out
// always says "timed out", a connection failure says what kind it was.
std::string describe_http_error(net::HttpError const& error)
{
    auto const lower = lower_for_matching(error.text());
    if (error.is_timeout()) {
        if (lower.find("timed out") == std::string::npos)
            return str_cat(error.text(), " (timed out)");
        return error.text();
    }
    // Text that already has a listed word stays as it is, and so does an error that is neither a
    // time-out nor a connection failure.
    if (!error.is_connect() || contains_any(lower, CERTIFICATE_WORDS) || contains_any(lower, RESOLVE_WORDS)
        || contains_any(lower, CONNECT_WORDS))
        return error.text();
    // A certificate failure may be worded in a way the list lacks; the suffix matches "ssl
    // certificate problem" once lower-cased, which keeps it from ending up as a connection
    // failure.
    if (lower.find("certificate") != std::string::npos)
        return str_cat(error.text(), " (SSL certificate problem)");
    return str_cat(error.text(), " (failed to connect)");
}

Json request_body(std::string const& model)
{
    // Streaming is off because test_api parses the whole body as one JSON document; the low token
    // limit keeps the answer short.
    Json body = {
        {"model", model},
        {"messages", Json::array({{{"role", "user"}, {"content", "Reply with OK only."}}})},
        {"max_tokens", 16},
        {"temperature", 0},
        {"stream", false},
        {"metadata", {{"taskType", "settings_test"}, {"client", "kelvo-desktop"}}},
    };
    // The prefix test is case-sensitive; the default model "kelvo-coder" is sent without this
    // field.
    if (!model.starts_with("kelvo-"))
        body["chat_template_kwargs"] = {{"enable_thinking", true}};
    return body;
}

// The string at `key` of an object, if it is one.
std::string const* text_member(Json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto const found = value.find(key);
    // The pointer looks into value, so it is good only while that JSON lives unchanged.
    return found != value.end() && found->is_string() ? &found->get_ref<std::string const&>() : nullptr;
}

// The first choice's message content, else its text; "OK" when there is none or it is blank.
std::string reply_of(Json const& answer)
{
    std::string const* reply = nullptr;
    auto const choices = answer.is_object() ? answer.find("choices") : answer.end();
    if (choices != answer.end() && choices->is_array() && !choices->empty()) {
        auto const& first = choices->front();
        // A null or non-string content leaves reply unset and lets "text" have its turn; an empty
        // content string does not, and ends as "OK".
        if (first.is_object() && first.contains("message"))
            reply = text_member(first.at("message"), "content");
        if (!reply)
            reply = text_member(first, "text");
    }
    auto const trimmed = reply ? string_utils::trim_white_space(*reply) : std::string_view();
    return trimmed.empty() ? std::string("OK") : std::string(trimmed);
}

bool wants_chinese(std::optional<std::string> const& language)
{
    // Matches "zh", "ZH-CN" and "zh_TW" alike; no language means English.
    return language && lower_for_matching(*language).starts_with("zh");
}

std::string prepare_base(std::string_view base_url)
{
    auto base = string_utils::trim_white_space(base_url);
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base);
}

} // namespace

std::string clip_for_log(std::string_view text, std::size_t limit)
{
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size(); ++count) {
        // Tested only while text is left, so a text of exactly limit characters comes back whole:
        // with limit 3, "abc" stays and "abcd" becomes "abc...".
        if (count == limit)
            return str_cat(text.substr(0, at), "...");
        at += utf8::measure_sequence(text, at).length;
    }
    return std::string(text);
}

std::optional<std::string> extract_http_status_code(std::string_view text)
{
    auto const lower = lower_for_matching(text);
    // Markers are tried in this order, and each is looked up at its first place only. In "took 450
    // ms, status 503" the "status" marker gives 503, where a plain scan from the start would give
    // 450.
    for (std::string_view const marker : {"api error", "status code", "status", "http/", "http "}) {
        auto const at = lower.find(marker);
        if (at == std::string::npos)
            continue;
        if (auto status = first_status_token(std::string_view(lower).substr(at)))
            return status;
    }
    return first_status_token(lower);
}

std::string sanitize_api_test_error(std::string_view raw, bool chinese)
{
    auto const lower = lower_for_matching(raw);
    // Keywords go before the status, so "API error 429: insufficient_quota" becomes the quota
    // message rather than the rate-limit one.
    for (auto const& group : KEYWORD_GROUPS) {
        if (contains_any(lower, group.words))
            return pick(group.message, chinese);
    }
    auto const status = extract_http_status_code(raw);
    if (!status)
        return pick(NO_STATUS, chinese);
    for (auto const& row : STATUS_MESSAGES) {
        if (row.status == *status)
            return pick(row.message, chinese);
    }
    return chinese ? str_cat("服务器错误 (", *status, ")。请重试。") : str_cat("Server error (", *status, "). Please try again.");
}

std::expected<OrderedJson, std::string> test_api(TestApiArguments const& arguments, TestApiSettings const& settings)
{
    bool const chinese = wants_chinese(arguments.language);
    std::string const key(string_utils::trim_white_space(arguments.api_key));
    auto const base = prepare_base(arguments.base_url);
    // Missing input is answered without a request or a log line, in the words used for a 401 or an
    // unresolved host.
    if (key.empty())
        return std::unexpected(pick(UNAUTHORISED, chinese));
    if (base.empty())
        return std::unexpected(pick(NOT_FOUND, chinese));
    // Only an absent model gets the default. The string from value_or lives to the end of this
    // statement, so the trimmed text is copied in time.
    std::string const model(string_utils::trim_white_space(arguments.model.value_or("kelvo-coder")));

    auto base_parts = split_base(base);
    auto secrets = std::move(base_parts.secrets);
    secrets.push_back(key);
    Scrubber const scrub(std::move(secrets));
    // The line goes to the log through the scrubber. raw only serves to choose a message: what the
    // caller gets is fixed text with at most a three-digit status, so nothing else quoted in raw
    // reaches it.
    auto const fail = [&](std::string_view line, std::string const& raw) {
        print_line(scrub, line);
        return std::unexpected(sanitize_api_test_error(raw, chinese));
    };

    print_line(scrub, str_cat("start base_url=", base_parts.shown, " model=", model));
    auto client = net::HttpClient::create({.connect_timeout = settings.timeout, .timeout = settings.timeout});
    if (!client)
        return fail(str_cat("failed to create http client: ", client.error()),
            str_cat("Failed to create HTTP client: ", client.error()));

    net::HttpRequest request;
    request.method = "POST";
    request.url = base + "/chat/completions";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
    request.body = request_body(model).dump();

    // Starts as an error merely so that it can be declared outside the scope; send overwrites it.
    // The scope ends as soon as the wait is over, and request is used up by the move.
    std::expected<net::HttpResponse, net::HttpError> response = std::unexpected(net::HttpError{});
    {
        runtime::BlockingScope waiting;
        response = client->send(std::move(request));
    }
    if (!response) {
        auto const error = describe_http_error(response.error());
        return fail(str_cat("request failed: ", error), str_cat("API request failed: ", error));
    }
    auto const status = std::to_string(response->status());
    std::expected<std::string, net::HttpError> bytes = std::unexpected(net::HttpError{});
    {
        runtime::BlockingScope waiting;
        bytes = response->read_body();
    }
    if (!bytes) {
        auto const error = describe_http_error(bytes.error());
        return fail(str_cat("failed to read response body: ", error), str_cat("Failed to read API response: ", error));
    }
    auto const body = utf8::lossy(*bytes);

    // Any status but 200 fails, 201 and redirects included. A blank body is replaced by a fixed
    // text, so the log line still has a reason.
    if (response->status() != 200) {
        std::string const detail = string_utils::trim_white_space(body).empty() ? "API test failed" : body;
        return fail(str_cat("non-200 status=", status, " reason=", clip_for_log(scrub(detail), LOG_CLIP)),
            str_cat("API error ", status, ": ", detail));
    }
    auto const parsed = strict_json::parse_outside(body);
    if (!parsed) {
        auto const& reason = parsed.error().message;
        print_line(scrub, str_cat("invalid json response: ", reason, " body=", clip_for_log(scrub(body), LOG_CLIP)));
        // This text does not pass through sanitize_api_test_error, so it is scrubbed here before
        // it goes back; it is English whatever the language.
        return std::unexpected(scrub(str_cat("Invalid API response: ", reason)));
    }
    Json const& answer = *parsed;

    OrderedJson result = OrderedJson::object();
    // With status 200, valid JSON is enough for success: an answer such as {} still gives the
    // message "OK".
    result["message"] = reply_of(answer);
    result["model"] = model;
    result["ok"] = true;
    result["requestId"] = "";
    return result;
}

CommandResult test_api(CommandContext& context)
{
    TestApiArguments arguments{
        .api_key = context.get<std::string>("apiKey"),
        .base_url = context.get<std::string>("baseUrl"),
        .model = context.get_optional<std::string>("model"),
        .language = context.get_optional<std::string>("language"),
    };
    // The default timeout of TestApiSettings is what wait_limit is given, so a changed default
    // takes effect here as well.
    auto result = test_api(arguments, TestApiSettings{.timeout = context.wait_limit(TestApiSettings{}.timeout)});
    if (!result)
        return command_failure(std::move(result.error()));
    return std::move(*result);
}

} // namespace gateway_commands
