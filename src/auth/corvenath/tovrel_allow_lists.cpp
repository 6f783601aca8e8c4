/*
 * Decides by text alone whether a path may be requested. The public allow checks trim the path
 * first, and those for templates, connectors and packages then demand a plain path before matching
 * it against fixed roots or prefix and suffix rows. The matchers below them neither trim nor look
 * for dot segments, so they rely on that order. Some connector paths must also carry the connector
 * resource type in their query. The answer is only a yes or no about the trimmed path.
 */
#include "auth/corvenath/tovrel_allow_lists.h"

#include "net/http_request.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <array>
#include <string>

namespace auth_corvenath {

namespace {

constexpr std::string_view COMPANY_SWITCH = "/api/corvenath/auth/company/switch";
constexpr std::string_view COMPANY_INVITE_ACCEPT = "/api/corvenath/auth/company/invite/accept";

// Each root admits itself, anything below it after "/", and a query.
constexpr std::array<std::string_view, 6> TEMPLATE_FAMILY_ROOTS = {
    "/api/tovrel/templates",
    "/api/tovrel/template-requests",
    "/api/tovrel/template-assets",
    "/api/tovrel/template-asset-upload-sessions",
    "/api/tovrel/shared-resources",
    "/api/tovrel/shared-resource-requests",
};

// The prefix ends with "/" and the suffix starts with one, so what lies between them is exactly
// one path segment.
struct IdentifierRow {
    std::string_view prefix;
    std::string_view suffix;
};

constexpr IdentifierRow UPLOAD_SESSION_FINALIZE{"/api/tovrel/connector-package-upload-sessions/", "/finalize"};
constexpr IdentifierRow CONNECTOR_VERSIONS{"/api/tovrel/connector-packages/", "/versions"};
constexpr IdentifierRow REQUEST_WITHDRAWALS{"/api/tovrel/shared-resource-requests/", "/withdrawals"};
constexpr IdentifierRow ENTERPRISE_CONNECTOR_DOWNLOAD{"/api/tovrel/connectors/", "/download"};

// Gives 0 to 15, or -1 for a character that is not a hex digit.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = ascii::to_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent escapes decoded; a "%" without two hex digits after it stays as it is.
std::string percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%2" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int const high = hex_value(text[i + 1]);
            int const low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Plus signs become spaces before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
// gives "a b+c".
std::string form_decoded(std::string_view text)
{
    std::string spaced(text);
    std::ranges::replace(spaced, '+', ' ');
    return percent_decoded(spaced);
}

std::string_view path_part(std::string_view path) { return path.substr(0, path.find('?')); }

// A decoded segment may hold "/" or "\" of its own ("..%2F"): each piece between them is judged.
bool has_dot_piece(std::string_view decoded)
{
    std::size_t start = 0;
    // The bound is inclusive so that the piece after a final separator, possibly empty, is visited
    // too; the step past the end then stops the loop.
    while (start <= decoded.size()) {
        auto const end = std::min(decoded.find_first_of("/\\", start), decoded.size());
        auto const piece = decoded.substr(start, end - start);
        if (piece == "." || piece == "..")
            return true;
        start = end + 1;
    }
    return false;
}

bool identifier_row(std::string_view path, IdentifierRow const& row)
{
    auto const part = path_part(path);
    // The length test demands at least one byte of identifier and keeps the subtraction below from
    // wrapping. "/api/tovrel/connectors/download" matches both prefix and suffix by sharing a
    // slash, but its 31 bytes fall short of the required 23 + 9 + 1 = 33.
    if (part.size() < row.prefix.size() + row.suffix.size() + 1 || !part.starts_with(row.prefix) ||
        !part.ends_with(row.suffix))
        return false;
    auto const id = part.substr(row.prefix.size(), part.size() - row.prefix.size() - row.suffix.size());
    return id.find('/') == std::string_view::npos;
}

std::string upper_method(std::string_view method) { return ascii::to_upper(string_utils::trim_white_space(method)); }

// Both reads need resource_type=connector in the query; without it even a listed path is refused.
bool connector_get(std::string_view path)
{
    return (is_tovrel_collection_path(path, "/api/tovrel/shared-spaces") ||
            is_tovrel_path_family(path, "/api/tovrel/shared-resources")) &&
           tovrel_query_parameter_equals(path);
}

// Of these paths, only the collaboration batch needs the connector query; the others are named by
// their path alone.
bool connector_post(std::string_view path)
{
    return is_tovrel_collection_path(path, "/api/tovrel/connector-package-upload-sessions") ||
           identifier_row(path, UPLOAD_SESSION_FINALIZE) ||
           is_tovrel_collection_path(path, "/api/tovrel/connector-packages") ||
           identifier_row(path, CONNECTOR_VERSIONS) || is_tovrel_connector_collaboration_batch_path(path) ||
           is_tovrel_connector_request_withdrawal_path(path);
}

} // namespace

bool is_tovrel_path_family(std::string_view path, std::string_view root)
{
    if (!path.starts_with(root))
        return false;
    // The character after the root must end the segment: with the root "/api/tovrel/templates",
    // "/api/tovrel/templates/7" passes and "/api/tovrel/templates-old" does not.
    return path.size() == root.size() || path[root.size()] == '/' || path[root.size()] == '?';
}

bool is_tovrel_collection_path(std::string_view path, std::string_view root)
{
    if (!path.starts_with(root))
        return false;
    return path.size() == root.size() || path[root.size()] == '?';
}

// Walks the pairs between "&" signs until one matches. Key and value are compared after decoding,
// so "resource%5Ftype=Connector" matches, while the key itself is case-sensitive.
bool tovrel_query_parameter_equals(std::string_view path)
{
    auto const question = path.find('?');
    if (question == std::string_view::npos)
        return false;
    auto query = path.substr(question + 1);
    while (true) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        auto const equals = pair.find('=');
        auto const key = form_decoded(pair.substr(0, equals));
        // A pair without "=" counts as a key with an empty value.
        auto const value = equals == std::string_view::npos ? std::string() : form_decoded(pair.substr(equals + 1));
        if (key == "resource_type" && value.size() == 9 &&
            std::ranges::equal(value, std::string_view("connector"), {}, [](char c) { return ascii::to_lower(c); }))
            return true;
        if (amp == std::string_view::npos)
            return false;
        query.remove_prefix(amp + 1);
    }
}

bool is_plain_tovrel_path(std::string_view path)
{
    bool const odd_byte = std::ranges::any_of(path, [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be refused as control characters.
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '\\' || c == '#';
    });
    if (odd_byte)
        return false;
    // The raw byte test above covers the query as well; the segment tests stop at the first "?".
    auto const part = path_part(path);
    std::size_t start = 0;
    while (start <= part.size()) {
        auto const end = std::min(part.find('/', start), part.size());
        auto const segment = part.substr(start, end - start);
        // The decoded form is split again because an escape can hide a separator: "a%2F.." is one
        // segment here but decodes to "a/..", whose second piece is refused.
        if (segment == "." || segment == ".." || has_dot_piece(percent_decoded(segment)))
            return false;
        // Catches the escaped forms, "%5C" and "%23", which the raw byte test lets through.
        if (percent_decoded(segment).find_first_of("\\#") != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

bool is_allowed_corvenath_tovrel_template_path(std::string_view path)
{
    auto const trimmed_path = string_utils::trim_white_space(path);
    if (!is_plain_tovrel_path(trimmed_path))
        return false;
    // The icon path must match exactly, so a query after it is refused, whereas the shared spaces
    // path may carry one.
    if (trimmed_path == "/api/tovrel/template-icons" ||
        is_tovrel_collection_path(trimmed_path, "/api/tovrel/shared-spaces"))
        return true;
    return std::ranges::any_of(TEMPLATE_FAMILY_ROOTS,
                               [&](std::string_view root) { return is_tovrel_path_family(trimmed_path, root); });
}

bool is_allowed_corvenath_tovrel_connector_json_path(std::string_view path, std::string_view method)
{
    auto const trimmed_path = string_utils::trim_white_space(path);
    if (!is_plain_tovrel_path(trimmed_path))
        return false;
    // The method is trimmed and raised to upper case, so " post " counts as POST; anything but GET
    // and POST is refused.
    auto const upper = upper_method(method);
    if (upper == "GET")
        return connector_get(trimmed_path);
    if (upper == "POST")
        return connector_post(trimmed_path);
    return false;
}

bool is_tovrel_connector_collaboration_batch_path(std::string_view path)
{
    return is_tovrel_collection_path(path, "/api/tovrel/shared-resources/collaboration:batch-get") &&
           tovrel_query_parameter_equals(path);
}

bool is_tovrel_connector_request_withdrawal_path(std::string_view path)
{
    return identifier_row(path, REQUEST_WITHDRAWALS);
}

bool is_allowed_corvenath_company_session_path(std::string_view path)
{
    auto const trimmed_path = string_utils::trim_white_space(path);
    // Whole-text equality leaves no room for a query or extra segment, so no separate plain-path
    // test is needed.
    return trimmed_path == COMPANY_SWITCH || trimmed_path == COMPANY_INVITE_ACCEPT;
}

bool is_allowed_corvenath_tovrel_enterprise_connector_package_path(std::string_view path)
{
    auto const trimmed_path = string_utils::trim_white_space(path);
    return is_plain_tovrel_path(trimmed_path) && identifier_row(trimmed_path, ENTERPRISE_CONNECTOR_DOWNLOAD);
}

std::string tovrel_path_for_error(std::string_view path)
{
    auto const question = path.find('?');
    if (question == std::string_view::npos)
        return std::string(path);
    return std::string(path.substr(0, question)) + "?query=redacted";
}

bool is_valid_connector_lineage_ref(std::string_view text)
{
    // Emptiness is tested before front() is read. "a" and "v1.2:rc_3" pass; "-a" fails on its
    // first character.
    auto const trimmed_text = string_utils::trim_white_space(text);
    if (trimmed_text.empty() || trimmed_text.size() > 256 || !ascii::is_alnum(trimmed_text.front()))
        return false;
    return std::ranges::all_of(trimmed_text.substr(1), [](char c) {
        return ascii::is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

void without_idempotency_key_headers(ForwardedHeaders& headers)
{
    std::erase_if(headers, [](auto const& entry) { return is_forwarded_header_named(entry.first, "idempotency-key"); });
}

std::chrono::milliseconds tovrel_template_timeout(std::optional<std::uint64_t> timeout_ms)
{
    if (!timeout_ms)
        return std::chrono::milliseconds(12'000);
    // Clamped while still unsigned, so a huge value becomes 300000 and cannot turn negative in the
    // cast; 0 becomes 1000.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(*timeout_ms, 1'000, 300'000)));
}

} // namespace auth_corvenath
