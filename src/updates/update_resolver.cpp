/*
 * Asks the release service which build to offer and turns its JSON answer into an update source.
 * resolve_update_source checks flavor and base URL, builds the request, sends it with retries,
 * then decodes and validates the answer; a stage runs only when the one before it succeeded.
 * Decoding settles types and validation settles meaning, so validation can count on the required
 * fields having been read. The chosen source lives in one locked slot, which resolve_update_source
 * does not fill: its caller does that through set_resolved_update_source, and
 * active_update_metadata_url reads it.
 */
#include "updates/update_resolver.h"

#include "auth/corvenath/network_log.h"
#include "logging/log_writer.h"
#include "support/argument_errors.h"
#include "support/ascii.h"
#include "support/process_threads.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/strict_json_located.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "updates/loopback_host.h"
#include "updates/metadata_location.h"
#include "updates/rfc3339.h"
#include "updates/update_platform.h"

#include <algorithm>
#include <array>
#include <thread>

namespace updates {

constexpr std::string_view RESOLVER_PATH = "/api/v1/releases/kelvo-app/meta-info";
// Holds for one attempt, not for the whole call: three slow attempts can take 30 seconds plus the
// waits between them.
constexpr std::uint64_t RESOLVER_TIMEOUT_SECONDS = 10;
// Counts the first try, so there are at most two retries.
constexpr int RESOLVER_ATTEMPTS = 3;
constexpr std::size_t RESOLVER_MAX_DEPTH = 64;

namespace {

// decode_update_resolver_response reads these same keys by the same spelling. A new field belongs
// in both places, and the array's size must grow with it.
constexpr std::array<strict_json::FieldName, 21> RESOLVER_FIELDS{{
    {"schemaVersion"}, {"decisionId"}, {"releaseId"}, {"channel"}, {"version"}, {"flavor"}, {"platform"},
    {"arch"}, {"updateAvailable"}, {"mandatory"}, {"minSupportedVersion"}, {"metaUrl"}, {"downloadUrl"},
    {"downloadPageUrl"}, {"releasePageUrl"}, {"websiteUrl"}, {"documentationUrl"}, {"artifactSha256"},
    {"artifactSize"}, {"expiresAt"}, {"publishedAt"},
}};

// `message` is the finished text for the caller; `retryable` tells send_resolver_request whether
// to try again.
struct ResolverAttemptFailure {
    std::string message;
    bool retryable = false;
};

// Whether the scheme is followed by two slashes, so that what follows reads as a host to anyone.
bool has_authority_slashes(std::string_view written)
{
    auto const colon = written.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto const rest = written.substr(colon + 1);
    auto const is_slash = [](char c) { return c == '/' || c == '\\'; };
    return rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
}

// NB: A rejected address can carry a signed query or credentials, and failure texts reach the answer, the log
// and standard error: a URL is shown without user-info and fragment and with its query as "?query=redacted"; one
// with none of them stays exactly as written. One without a host, or whose scheme is followed by fewer than two
// slashes ("htp:/x", which the URL reader takes as host "x" but a person reads as a path), is not shown.
std::string address_shown(net::Url const& url, std::string_view written)
{
    if (url.host().empty() || !has_authority_slashes(written))
        return "\"[redacted]\"";
    auto shown = auth_corvenath::redacted_url_for_log(url);
    // Compared with the URL's own normal form, not with `written`: an address that differs from it
    // only by normalisation had nothing redacted and is shown as typed.
    if (shown == url.to_string())
        return std::string(written);
    return shown;
}

// A text that does not parse may hold anything, so only its emptiness is shown.
std::string shown_unparsed(std::string_view text)
{
    return text.empty() ? std::string("\"\"") : std::string("\"[redacted]\"");
}

bool is_blank_text(std::string_view text) { return string_utils::trim_white_space(text).empty(); }
// An absent text counts as blank, so a caller may dereference the optional once this is false.
bool is_blank(std::optional<std::string> const& text) { return !text || is_blank_text(*text); }

// Reads one field of the answer: a required or optional text, a boolean or an unsigned number.
class ResolverFieldReader {
public:
    explicit ResolverFieldReader(strict_json::LenientRecord const& record) : m_record(record) {}

    // A missing or mistyped value is noted as an error and gives an empty string, so that reading
    // can go on; the result means nothing until error() has been looked at. A JSON null is present
    // but not a string, so it fails here, unlike in optional_text.
    std::string text(std::string_view key)
    {
        Json const* value = required(key);
        if (!value)
            return {};
        if (!value->is_string()) {
            fail(key, argument_errors::invalid_type(*value, "a string"));
            return {};
        }
        return value->get<std::string>();
    }

    // Missing and null give nothing without an error. Any other type that is not a string also
    // gives nothing but is noted, so only error() tells the two cases apart.
    std::optional<std::string> optional_text(std::string_view key)
    {
        Json const* value = m_record.find(key);
        if (!value || value->is_null())
            return std::nullopt;
        if (!value->is_string()) {
            fail(key, argument_errors::invalid_type(*value, "a string"));
            return std::nullopt;
        }
        return value->get<std::string>();
    }

    // false can also mean that the read failed; error() settles which.
    bool boolean(std::string_view key)
    {
        Json const* value = required(key);
        if (!value)
            return false;
        auto read = strict_json::read_bool(*value);
        if (!read) {
            fail(key, read.error());
            return false;
        }
        return *read;
    }

    // Follows optional_text: missing or null is fine, while a value that read_u64 refuses is noted
    // and gives nothing.
    std::optional<std::uint64_t> optional_u64(std::string_view key)
    {
        Json const* value = m_record.find(key);
        if (!value || value->is_null())
            return std::nullopt;
        auto read = strict_json::read_u64(*value);
        if (!read) {
            fail(key, read.error());
            return std::nullopt;
        }
        return *read;
    }

    std::optional<std::string> const& error() const { return m_error; }

private:
    // Reports only absence. Null and wrong types come back as a value, and the calling method
    // judges them.
    Json const* required(std::string_view key)
    {
        Json const* value = m_record.find(key);
        if (!value)
            fail(key, argument_errors::missing_field(key));
        return value;
    }

    void fail(std::string_view key, std::string_view message)
    {
        // The first error stays: later ones do not replace it, so the message names the earliest
        // bad field in reading order.
        if (!m_error)
            m_error = m_record.error_at(key, message);
    }

    // Held by reference, so the record must outlive the reader.
    strict_json::LenientRecord const& m_record;
    std::optional<std::string> m_error;
};

// `shown_url` is the request's address without user-info, for the failure texts.
std::expected<std::string, ResolverAttemptFailure> request_once(UpdateHttpClient const& client,
                                                                std::string const& request_url,
                                                                std::string const& shown_url,
                                                                std::optional<std::string> const& authorization)
{
    auto request = client.get(request_url);
    if (authorization)
        request.headers.emplace_back("Authorization", *authorization);
    auto response = client.client.send(std::move(request));
    // No answer at all counts as passing trouble and may be tried again, as may a body that breaks
    // off while it is read.
    if (!response) {
        return std::unexpected(ResolverAttemptFailure{
            str_cat("update resolver request failed from ", shown_url, ": ", response.error().text()), true});
    }
    auto const status = response->status();
    // Takes the whole 2xx range, so the empty body of a 204 is returned too and left for the
    // decoder to judge.
    if (status >= 200 && status <= 299) {
        auto body = response->read_body();
        if (!body)
            return std::unexpected(
                ResolverAttemptFailure{str_cat("read update resolver response failed: ", body.error().text()), true});
        return std::move(*body);
    }
    // 408, 429 and the 5xx range may clear up with time. Other statuses, such as 404, end the
    // attempts at once.
    bool const retryable = status == 408 || status == 429 || (status >= 500 && status <= 599);
    return std::unexpected(ResolverAttemptFailure{
        str_cat("update resolver request failed from ", shown_url, " with status ", status_with_reason(status)),
        retryable});
}

// Makes up to RESOLVER_ATTEMPTS requests over one client. A failure marked retryable waits and
// goes round again, while any other returns at once. When the attempts run out, the caller gets
// the message of the last one; the earlier ones are only in the log.
std::expected<std::string, std::string> send_resolver_request(std::string const& request_url,
                                                              std::string const& shown_url,
                                                              std::optional<std::string> const& authorization,
                                                              UpdateTiming const& timing)
{
    auto client = build_update_http_client(RESOLVER_TIMEOUT_SECONDS, true);
    if (!client)
        return std::unexpected(std::move(client.error()));
    // The loop has no condition because it ends only by a return: the third failure leaves through
    // the exhausted branch, before any wait.
    for (int attempt = 1;; ++attempt) {
        auto body = request_once(*client, request_url, shown_url, authorization);
        if (body)
            return std::move(*body);
        if (!body.error().retryable)
            return std::unexpected(std::move(body.error().message));
        if (attempt == RESOLVER_ATTEMPTS) {
            logging::log_update_error(str_cat("update http retry exhausted stage=resolver attempt=", RESOLVER_ATTEMPTS, "/",
                                              RESOLVER_ATTEMPTS, " error=", body.error().message));
            return std::unexpected(std::move(body.error().message));
        }
        // The wait grows with the attempt: with the default unit of 500 ms it is 500 ms after the
        // first failure and 1000 ms after the second.
        auto const wait = timing.retry_unit * attempt;
        logging::log_update_error(str_cat("update http retry stage=resolver attempt=", attempt, "/", RESOLVER_ATTEMPTS,
                                          " retry_in_ms=", wait.count(), " error=", body.error().message));
        (void)process_threads::wait_for_stop(wait); // the program's end cuts the pause short
    }
}

// Gives the address as the URL parser writes it out, so that differences the parser evens out do
// not count in a comparison. A text that does not parse gives nothing and so matches nothing.
std::optional<std::string> normalised_url(std::string_view text)
{
    auto const url = net::Url::parse_any_scheme(string_utils::trim_white_space(text));
    if (!url)
        return std::nullopt;
    return url->to_string();
}

// Accepts the metadata address in one of two ways. On the stable channel it may equal the
// configured metadata address, whatever its path. Failing that, and always on the candidate
// channel, its path must start with the release prefix of the flavor.
std::expected<void, std::string> check_release_prefix(UpdateResolverResponse const& response, net::Url const& meta_url,
                                                      std::string_view flavor, ResolverSeams const& seams)
{
    // The closing slash belongs to the test: for "personal" the prefix ends in "/personal/", so a
    // path under "/personal-x/" does not match.
    auto const prefix = str_cat("/kelvo-app/desktop/v3/", flavor, "/");
    if (response.channel == "stable") {
        // The seam's function, when set, takes the place of update_metadata_url().
        auto const configured = seams.configured_metadata_url ? seams.configured_metadata_url() : update_metadata_url();
        if (configured) {
            auto const normal = normalised_url(*configured);
            if (normal && *normal == meta_url.to_string())
                return {};
        }
    }
    if (meta_url.path().starts_with(prefix))
        return {};
    return std::unexpected(str_cat("metaUrl path is outside the expected release prefix: ", auth_corvenath::redacted_url_for_log(meta_url),
                                   " (expected prefix: ", prefix, ")"));
}

// A SHA-256 sum is 32 bytes, hence 64 hex digits. Nothing is trimmed here, so the caller must do
// it: one blank makes the length 65 and fails.
bool is_sha256_hex(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!ascii::is_hex_digit(c))
            return false;
    }
    return true;
}

} // namespace

std::expected<UpdateResolverResponse, std::string> decode_update_resolver_response(std::string_view body)
{
    auto document = strict_json::parse_located(body, RESOLVER_MAX_DEPTH);
    if (!document)
        return std::unexpected(std::move(document.error()));
    auto record = strict_json::LenientRecord::open(*document, "", RESOLVER_FIELDS, "struct UpdateResolverResponse");
    if (!record)
        return std::unexpected(std::move(record.error()));
    ResolverFieldReader read(*record);
    // The initialisers run from top to bottom, so with several bad fields the topmost in this list
    // is the one reported. C++ also wants them in the order in which the struct declares its
    // members.
    UpdateResolverResponse response{
        .schema_version = read.text("schemaVersion"),
        .decision_id = read.text("decisionId"),
        .release_id = read.text("releaseId"),
        .channel = read.text("channel"),
        .version = read.text("version"),
        .flavor = read.text("flavor"),
        .platform = read.text("platform"),
        .arch = read.text("arch"),
        .update_available = read.boolean("updateAvailable"),
        .mandatory = read.boolean("mandatory"),
        .min_supported_version = read.optional_text("minSupportedVersion"),
        .meta_url = read.text("metaUrl"),
        .download_url = read.optional_text("downloadUrl"),
        .download_page_url = read.optional_text("downloadPageUrl"),
        .release_page_url = read.optional_text("releasePageUrl"),
        .website_url = read.optional_text("websiteUrl"),
        .documentation_url = read.optional_text("documentationUrl"),
        .artifact_sha256 = read.optional_text("artifactSha256"),
        .artifact_size = read.optional_u64("artifactSize"),
        .expires_at = read.text("expiresAt"),
        .published_at = read.optional_text("publishedAt"),
    };
    // Fields that failed hold empty or false values up to this point, so the response must not
    // leave the function before this test.
    if (read.error())
        return std::unexpected(*read.error());
    return response;
}

// Gives the parsed URL only when it is https and has a host; white space around the text is no
// error. `label` names the field in the message. A refused address appears there only through
// shown_unparsed or address_shown, which keep credentials and queries out.
std::expected<net::Url, std::string> validate_https_url(std::string_view value, std::string_view label)
{
    auto const trimmed = string_utils::trim_white_space(value);
    auto url = net::Url::parse_any_scheme(trimmed);
    if (!url)
        return std::unexpected(str_cat(label, " is invalid: ", shown_unparsed(trimmed)));
    if (url->scheme() != "https" || url->host().empty())
        return std::unexpected(str_cat(label, " must use HTTPS: ", address_shown(*url, trimmed)));
    return std::move(*url);
}

// Goes from schema and identity to target, addresses and times, and returns the first failure.
// Channel, flavor, platform and arch are compared exactly as received, so a stray blank in them
// fails, whereas the schema version, URLs, times and checksum are trimmed first. `flavor` has to
// be the lower-case form that resolve_update_source makes.
std::expected<void, std::string> validate_update_resolver_response(UpdateResolverResponse const& response,
                                                                  std::string_view flavor, ResolverSeams const& seams)
{
    if (string_utils::trim_white_space(response.schema_version) != "1")
        return std::unexpected("unsupported update resolver schemaVersion");
    if (is_blank_text(response.decision_id) || is_blank_text(response.release_id) || is_blank_text(response.version))
        return std::unexpected("update resolver response is missing decision identity");
    if (response.channel != "stable" && response.channel != "candidate")
        return std::unexpected("update resolver response channel is invalid");
    if (response.flavor != flavor || response.platform != UPDATE_PLATFORM || response.arch != UPDATE_ARCH)
        return std::unexpected("update resolver response target does not match this build");
    auto const meta_url = validate_https_url(response.meta_url, "metaUrl");
    if (!meta_url)
        return std::unexpected(meta_url.error());
    if (auto prefix = check_release_prefix(response, *meta_url, flavor, seams); !prefix)
        return prefix;
    // These links may be absent or blank, but one that is given must pass. A single bad one
    // rejects the whole answer, even if it is only the documentation link.
    for (auto [label, value] : {std::pair{"downloadUrl", &response.download_url},
                                std::pair{"downloadPageUrl", &response.download_page_url},
                                std::pair{"releasePageUrl", &response.release_page_url},
                                std::pair{"websiteUrl", &response.website_url},
                                std::pair{"documentationUrl", &response.documentation_url}}) {
        if (is_blank(*value))
            continue;
        if (auto url = validate_https_url(string_utils::trim_white_space(**value), label); !url)
            return std::unexpected(url.error());
    }
    auto const expires = parse_rfc3339(string_utils::trim_white_space(response.expires_at));
    if (!expires)
        return std::unexpected("update resolver expiresAt is invalid");
    auto const now = seams.timing.now();
    // The clock is cut to the microseconds of Rfc3339Time before comparing. An expiry equal to the
    // present moment already counts as expired.
    if (!(*expires > std::chrono::time_point_cast<std::chrono::microseconds>(now)))
        return std::unexpected("update resolver decision has expired");
    // is_blank has to come first: it is also true for an absent value, which keeps the dereference
    // behind it valid.
    if (!is_blank(response.artifact_sha256) && !is_sha256_hex(string_utils::trim_white_space(*response.artifact_sha256)))
        return std::unexpected("update resolver artifactSha256 is invalid");
    if (!is_blank(response.published_at) && !parse_rfc3339(string_utils::trim_white_space(*response.published_at)))
        return std::unexpected("update resolver publishedAt is invalid");
    return {};
}

// Returns two views of one answer: the trimmed source, which is stored for later steps, and the
// full response, which check_for_update compares with the metadata document. The current version
// is only sent along; nothing here compares it.
std::expected<std::pair<ResolvedUpdateSource, UpdateResolverResponse>, std::string> resolve_update_source(
    std::string_view base_url, std::string_view flavor_text, std::optional<std::string_view> auth_token,
    std::optional<std::string_view> current_version, ResolverSeams const& seams)
{
    // " Personal " becomes "personal". This one form then serves the query, the comparison with
    // the answer's flavor and the expected path prefix.
    auto const flavor = ascii::to_lower(string_utils::trim_white_space(flavor_text));
    if (flavor != "personal" && flavor != "enterprise")
        return std::unexpected("update resolver flavor is invalid");
    auto const base_text = string_utils::trim_white_space(base_url);
    auto base = net::Url::parse_any_scheme(base_text);
    if (!base)
        return std::unexpected(str_cat("update resolver base URL is invalid: ", shown_unparsed(base_text)));
    // Plain http passes only for a loopback host; with any other host it would carry the bearer
    // token unencrypted over the network.
    bool const secure = base->scheme() == "https" || (base->scheme() == "http" && is_loopback_host(base->host()));
    if (!secure)
        return std::unexpected(str_cat("update resolver base URL must use HTTPS unless it is loopback HTTP: ",
                                       address_shown(*base, base_text)));

    auto request = std::move(*base);
    request.set_path(RESOLVER_PATH);
    auto query = str_cat("flavor=", net::form_encode(flavor), "&platform=", net::form_encode(UPDATE_PLATFORM),
                         "&arch=", net::form_encode(UPDATE_ARCH));
    if (current_version) {
        if (auto version = string_utils::non_empty_string(*current_version))
            query += "&currentVersion=" + net::form_encode(*version);
    }
    // Has to happen before to_string() below: a query left over from the base would put a second
    // "?" into the address.
    request.set_query(std::nullopt);
    request.clear_fragment();
    // NB: The query is appended as text: the URL layer's query setter lower-cases percent-encodings ("%2b"),
    // and the form encoding here is already complete.
    auto const request_url = request.to_string() + "?" + query;
    // NB: Credentials in the base's user-info go with the request, never into a failure text or a log record.
    auto shown = request;
    shown.clear_user_info();
    auto const shown_url = shown.to_string() + "?" + query;
    auto const host = request.host();
    logging::log_update_info(str_cat("update resolver request host=", host.empty() ? "unknown" : host, " flavor=", flavor,
                                     " platform=", UPDATE_PLATFORM, " arch=", UPDATE_ARCH));

    std::optional<std::string> authorization;
    if (auth_token) {
        // An empty token sends no header at all instead of a "Bearer " with nothing behind it.
        if (auto token = string_utils::non_empty_string(*auth_token))
            authorization = "Bearer " + *token;
    }
    auto body = send_resolver_request(request_url, shown_url, authorization, seams.timing);
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto response = decode_update_resolver_response(*body);
    if (!response)
        return std::unexpected(str_cat("update resolver response is invalid: ", response.error()));
    if (auto valid = validate_update_resolver_response(*response, flavor, seams); !valid)
        return std::unexpected(std::move(valid.error()));

    // Validation accepted white space around these texts, so they are trimmed here before anyone
    // uses them. The source takes its own copies, which must be made before the response is moved
    // into the result.
    ResolvedUpdateSource source{
        .meta_url = std::string(string_utils::trim_white_space(response->meta_url)),
        .decision_id = std::string(string_utils::trim_white_space(response->decision_id)),
        .channel = std::string(string_utils::trim_white_space(response->channel)),
        .download_page_url = string_utils::non_empty_string(response->download_page_url.value_or("")),
        .website_url = string_utils::non_empty_string(response->website_url.value_or("")),
        .documentation_url = string_utils::non_empty_string(response->documentation_url.value_or("")),
    };
    return std::pair{std::move(source), std::move(*response)};
}

// One slot for the whole process. A function-local static is made on first use, and the language
// makes that step thread-safe, so the slot does not depend on the order in which other globals are
// set up.
PoisonableMutex<std::optional<ResolvedUpdateSource>>& RESOLVED_UPDATE_SOURCE()
{
    static PoisonableMutex<std::optional<ResolvedUpdateSource>> slot;
    return slot;
}

// Replaces whatever was stored; passing nothing empties the slot, as check_for_update does when it
// starts.
void set_resolved_update_source(std::optional<ResolvedUpdateSource> source)
{
    (void)RESOLVED_UPDATE_SOURCE().with_locked([&](auto& slot) { slot = std::move(source); }); // poisoned: dropped
}

// Prefers the address of the last stored decision. Without one, the result is whatever
// update_metadata_url() gives.
std::expected<std::string, std::string> active_update_metadata_url()
{
    // The text is copied out while the lock is held, so a later change of the slot cannot touch
    // the result.
    auto stored = RESOLVED_UPDATE_SOURCE().with_locked([](auto& slot) -> std::optional<std::string> {
        if (!slot)
            return std::nullopt;
        return slot->meta_url;
    });
    // Two layers are tested: the outer is empty when the slot could not be entered, the inner when
    // no source is stored. Both cases go on to the fallback.
    if (stored && *stored)
        return std::move(**stored);
    return update_metadata_url();
}

} // namespace updates
