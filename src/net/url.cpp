/*
 * Parses, edits and prints URLs on top of libcurl's URL handle, which holds the parsed state. Text
 * on its way into a Url is first rewritten to the form the WHATWG rules give, then libcurl splits
 * it, and the host and port are normalised last. The accessors read parts back out of the handle
 * each time, so an edit shows in the next read. Path and query edits rebuild the whole text and
 * parse it again. The free functions at the end work on plain text or on a short-lived handle and
 * skip the rewriting.
 */
#include "net/url.h"

#include "net/curl.h"
#include "net/curl_library.h"
#include "support/ascii.h"
#include "support/str_cat.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace net {

// Sole owner of one libcurl URL handle. The pointer may be null between construction and the call
// that fills it, hence the check in the destructor.
struct Url::Handle {
    CURLU* url = nullptr;
    ~Handle()
    {
        if (url)
            curl_url_cleanup(url);
    }
};

Url::Url(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
// These are defaulted here because deleting a Handle needs its full definition. A moved-from Url
// holds no Handle, and the accessors dereference it unchecked, so such an object may only be
// assigned to or destroyed.
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

// Duplicates the libcurl handle, so that later edits to one copy leave the other alone.
Url::Url(Url const& other) : m_handle(std::make_unique<Handle>())
{
    m_handle->url = curl_url_dup(other.m_handle->url);
}

Url& Url::operator=(Url const& other)
{
    // The copy is complete before the move assignment releases the old handle.
    if (this != &other)
        *this = Url(other);
    return *this;
}

// Copies one part out of the handle and frees libcurl's buffer. A part the URL lacks and a failed
// call both give nullopt. No flags are passed, so escapes come back undecoded and a port that was
// not written is not filled in.
static std::optional<std::string> part(CURLU* url, CURLUPart which)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

// Expects a lower-case scheme. Whatever is not http, ws or ftp gets 443, which covers https and
// wss.
static std::uint16_t default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    return scheme == "ftp" ? 21 : 443;
}

namespace {

// For these schemes a backslash before the query counts as a slash, and the query escapes the
// apostrophe as well.
bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

// The first character has to be a letter, so "1a:" does not start with a scheme while "a1+b:"
// does.
bool is_scheme_char(char c, bool first)
{
    bool const alpha = ascii::is_alpha(c);
    if (first)
        return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Escapes control characters, bytes from 0x7F up and the characters in `set`. A space is escaped
// only when `set` has it. "%" passes through, so existing escapes are not encoded twice: with a
// space in the set, "a b%20" becomes "a%20b%20". The bytes are taken as unsigned because a
// negative char would break both the range test and the index into HEX.
std::string url_encoded_with(std::string_view text, std::string_view set)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto const c = static_cast<unsigned char>(ch);
        bool const escape = c < 0x20 || c >= 0x7F || set.find(ch) != std::string_view::npos;
        if (!escape) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
    return out;
}

bool is_single_dot_segment(std::string_view segment)
{
    return segment == "." || ascii::to_lower(std::string(segment)) == "%2e";
}

// An escaped dot counts as a dot in either case, so "/a/%2E%2e/b" resolves to "/b".
bool is_double_dot_segment(std::string_view segment)
{
    auto const low = ascii::to_lower(std::string(segment));
    return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// The path with its dot segments resolved, each segment encoded with the path encode set.
std::string url_resolved_path(std::string_view path)
{
    if (path.empty())
        return "/";
    // Acts as a stack of the segments kept so far: "/a/./b/../c" skips ".", pops "b" and ends as
    // "/a/c".
    std::vector<std::string> kept;
    std::string_view rest = path.substr(1); // the leading "/"
    while (true) {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        bool const last = slash == std::string_view::npos;
        if (is_double_dot_segment(segment)) {
            // A ".." at the root has nothing to pop and is dropped.
            if (!kept.empty())
                kept.pop_back();
            // A dot segment at the end still names a directory. The empty segment keeps the
            // trailing slash, so "/a/b/.." gives "/a/" and not "/a".
            if (last)
                kept.emplace_back();
        } else if (is_single_dot_segment(segment)) {
            if (last)
                kept.emplace_back();
        } else {
            kept.push_back(url_encoded_with(segment, " \"<>`#?{}"));
        }
        if (last)
            break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto const& segment : kept)
        out += "/" + segment;
    return out.empty() ? "/" : out;
}

// What rewriting gives for text that is nearly prepared already: printable ASCII without a character that an
// encode set or the backslash rule touches, a lower-case scheme, an authority, and a path without a segment that
// could be a dot segment or no path at all (the rewrite adds "/"). Most addresses the program builds, and every
// service base, are like that, and the rewrite costs a few allocations; nullopt for any other text.
std::optional<std::string> prepared_shortcut(std::string_view text)
{
    // This list has to cover each character the encode sets in whatwg_rewritten() and
    // url_resolved_path() escape; one added there but not here would slip through unescaped. The
    // apostrophe is refused everywhere although only some queries escape it, which merely costs
    // the slower route.
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || std::string_view("\\\"<>`{}'").find(c) != std::string_view::npos)
            return std::nullopt;
    }
    std::size_t colon = 0;
    while (colon < text.size() && is_scheme_char(text[colon], colon == 0))
        ++colon;
    auto const scheme = text.substr(0, colon);
    bool const lower_case = std::none_of(scheme.begin(), scheme.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (colon == 0 || !lower_case || text.substr(colon, 3) != "://")
        return std::nullopt;
    auto const path_start = text.find_first_of("/?#", colon + 3);
    if (path_start == std::string_view::npos)
        return std::string(text) + "/";
    // A query or fragment directly after the authority needs a "/" put before it, which is left to
    // the rewrite.
    if (text[path_start] != '/')
        return std::nullopt;
    // Without a query or fragment the length comes out far too large, and substr() cuts it to the
    // end of the text.
    auto const path = text.substr(path_start, text.find_first_of("?#", path_start) - path_start);
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        auto const segment = path.substr(slash + 1);
        // Broader than needed: "/.well-known" is turned away too, and the rewrite then returns it
        // unchanged.
        if (segment.starts_with('.') || segment.starts_with("%2e") || segment.starts_with("%2E"))
            return std::nullopt;
    }
    return std::string(text);
}

} // namespace

std::string whatwg_prepared(std::string_view text)
{
    if (auto shortcut = prepared_shortcut(text))
        return std::move(*shortcut);
    return whatwg_rewritten(text);
}

// Trims the text, lower-cases the scheme, resolves the path and escapes path, query and fragment
// with their own sets. It reports no errors: text without a scheme or without "//" after it comes
// back only partly treated, for the parser to judge.
std::string whatwg_rewritten(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string input;
    // Tabs and line breaks are dropped even from the middle, before the scheme is looked for, so
    // one inside the scheme does not hide it.
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            input.push_back(c);
    }
    std::size_t colon = 0;
    while (colon < input.size() && is_scheme_char(input[colon], colon == 0))
        ++colon;
    if (colon == 0 || colon >= input.size() || input[colon] != ':')
        return input;
    auto const scheme = ascii::to_lower(input.substr(0, colon));
    bool const special = is_special_scheme(scheme);
    auto const end_of_path = input.find_first_of("?#", colon);
    if (special) {
        // Has to run before the test for "//", so that a URL written with backslashes after the
        // scheme still gets its authority found. Backslashes in the query or fragment stay.
        for (std::size_t i = colon; i < std::min(end_of_path, input.size()); ++i) {
            if (input[i] == '\\')
                input[i] = '/';
        }
    }
    // The views from here on point into `input`, which must not change any more.
    std::string_view rest = std::string_view(input).substr(colon + 1);
    if (!rest.starts_with("//"))
        return input;
    rest.remove_prefix(2);
    auto const authority_end = rest.find_first_of("/?#");
    // The authority is copied as written; parse_prepared() lower-cases the host later.
    auto const authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    auto const path_end = rest.find_first_of("?#");
    auto const path = rest.substr(0, path_end);
    rest = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);

    std::string out = str_cat(scheme, "://", authority, url_resolved_path(path));
    if (rest.starts_with('?')) {
        auto const query_end = rest.find('#');
        // Skips the "?", so the length is one less than the position of "#": in "?a=b#c" that is 4
        // - 1 = 3, giving "a=b".
        auto const query = rest.substr(1, query_end == std::string_view::npos ? std::string_view::npos : query_end - 1);
        out += str_cat("?", url_encoded_with(query, special ? " \"#<>'" : " \"#<>"));
        rest = query_end == std::string_view::npos ? std::string_view() : rest.substr(query_end);
    }
    if (rest.starts_with('#'))
        out += str_cat("#", url_encoded_with(rest.substr(1), " \"<>`"));
    return out;
}

std::expected<Url, std::string> Url::parse(std::string_view text) { return parse_prepared(text, false); }

std::expected<Url, std::string> Url::parse_any_scheme(std::string_view text) { return parse_prepared(text, true); }

// Shared by both public parsers. The steps depend on their order: the scheme must be known and in
// lower case before the default port can be compared.
std::expected<Url, std::string> Url::parse_prepared(std::string_view text, bool any_scheme)
{
    ensure_curl_initialised();
    auto handle = std::make_unique<Handle>();
    handle->url = curl_url();
    if (!handle->url) {
        auto missing = curl_library_error();
        return std::unexpected(missing.empty() ? std::string("out of memory") : std::move(missing));
    }
    auto const prepared = whatwg_prepared(text);
    unsigned const flags = any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
    if (auto rc = curl_url_set(handle->url, CURLUPART_URL, prepared.c_str(), flags); rc != CURLUE_OK)
        return std::unexpected(curl_url_strerror(rc));
    auto scheme = ascii::to_lower(part(handle->url, CURLUPART_SCHEME).value_or(""));
    // Still needed after libcurl accepted the text, since libcurl also supports schemes such as
    // ftp.
    if (!any_scheme && scheme != "http" && scheme != "https")
        return std::unexpected("unsupported scheme");
    auto host = part(handle->url, CURLUPART_HOST);
    // Applies with `any_scheme` too, so a URL without a host is refused there as well.
    if (!host || host->empty())
        return std::unexpected("empty host");
    if (std::any_of(host->begin(), host->end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        (void)curl_url_set(handle->url, CURLUPART_HOST, ascii::to_lower(*host).c_str(), 0); // a lower-cased valid host stays valid
    if (auto port = part(handle->url, CURLUPART_PORT); port && *port == std::to_string(default_port(scheme)))
        (void)curl_url_set(handle->url, CURLUPART_PORT, nullptr, 0); // clearing a part cannot fail
    return Url(std::move(handle));
}

std::string Url::scheme() const { return ascii::to_lower(part(m_handle->url, CURLUPART_SCHEME).value_or("")); }
std::string Url::host() const { return part(m_handle->url, CURLUPART_HOST).value_or(""); }

std::optional<std::uint16_t> Url::port() const
{
    auto text = part(m_handle->url, CURLUPART_PORT);
    if (!text)
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(*text)); // the parser only keeps ports up to 65535
}

std::uint16_t Url::port_or_default() const { return port().value_or(default_port(scheme())); }
std::string Url::path() const { return part(m_handle->url, CURLUPART_PATH).value_or("/"); }
std::optional<std::string> Url::query() const { return part(m_handle->url, CURLUPART_QUERY); }

std::string Url::origin() const
{
    return scheme() + "://" + ascii::to_lower(host()) + ":" + std::to_string(port_or_default());
}

// "%" is not escaped, so callers may pass text that already has escapes; a literal percent sign
// has to arrive as "%25".
static bool needs_escape(unsigned char c, std::string_view extra)
{
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>'
        || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

static std::string percent_encoded(std::string_view text, std::string_view extra)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!needs_escape(c, extra)) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
    return out;
}

// Puts `path` (starting with "/") and/or `query` (after the "?") into the whole URL text and parses that again;
// a part not given stays.
// NB: curl writes the hex of escapes in lower case when one part is set on its own, which would change the
// bytes on the wire ("%2F" sent as "%2f"); a whole URL keeps them as written.
static void splice_url(CURLU* url, std::optional<std::string_view> path, std::optional<std::string_view> query)
{
    auto text = part(url, CURLUPART_URL).value_or("");
    auto const scheme_end = text.find("://");
    if (scheme_end == std::string::npos)
        return;
    auto const path_start = std::min(text.find_first_of("/?#", scheme_end + 3), text.size());
    auto const fragment_start = std::min(text.find('#', path_start), text.size());
    auto const query_start = std::min(text.find('?', path_start), fragment_start);
    std::string const old_path = text.substr(path_start, query_start - path_start);
    std::optional<std::string> old_query;
    if (query_start < fragment_start)
        old_query = text.substr(query_start + 1, fragment_start - query_start - 1);
    std::string rebuilt = text.substr(0, path_start);
    rebuilt += path ? std::string(*path) : old_path;
    // nullopt means keep the old query, so this function cannot remove one; set_query() does that
    // on the handle directly.
    auto const new_query = query ? std::optional<std::string>(std::string(*query)) : old_query;
    if (new_query)
        rebuilt += "?" + *new_query;
    rebuilt += text.substr(fragment_start);
    // An encoded part in a URL that parsed before is always accepted; dot segments stay as the part had them.
    (void)curl_url_set(url, CURLUPART_URL, rebuilt.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
}

// Escapes "?" and "#" so that the path cannot run over into a query or fragment: "a b?c" becomes
// "/a%20b%3Fc". An empty path becomes "/".
void Url::set_path(std::string_view path)
{
    auto encoded = percent_encoded(path, "?`{}");
    if (encoded.empty() || encoded.front() != '/')
        encoded.insert(encoded.begin(), '/');
    splice_url(m_handle->url, encoded, std::nullopt);
}

// nullopt removes the query. Otherwise the text is given without its "?", and "&", "=" and "+"
// stay as they are, so names and values holding them must be encoded beforehand.
void Url::set_query(std::optional<std::string_view> query)
{
    if (!query) {
        (void)curl_url_set(m_handle->url, CURLUPART_QUERY, nullptr, 0);
        return;
    }
    auto encoded = percent_encoded(*query, "'");
    splice_url(m_handle->url, std::nullopt, encoded);
}

void Url::clear_fragment() { (void)curl_url_set(m_handle->url, CURLUPART_FRAGMENT, nullptr, 0); }

void Url::clear_user_info()
{
    // Clearing a part cannot fail.
    (void)curl_url_set(m_handle->url, CURLUPART_USER, nullptr, 0);
    (void)curl_url_set(m_handle->url, CURLUPART_PASSWORD, nullptr, 0);
    (void)curl_url_set(m_handle->url, CURLUPART_OPTIONS, nullptr, 0);
}

std::string Url::to_string() const { return part(m_handle->url, CURLUPART_URL).value_or(""); }

std::string text_without_user_info(std::string_view text)
{
    auto const scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(text);
    auto const authority_start = scheme_end + 3;
    auto const authority_end = std::min(text.find_first_of("/?#", authority_start), text.size());
    auto const at = text.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority_start)
        return std::string(text);
    return std::string(text.substr(0, authority_start)).append(text.substr(at + 1));
}

// Turns "[::1]" into "::1". The size test also keeps front() and back() off an empty string.
std::string bare_host(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// Takes raw text, because "%" is escaped too and encoding twice would change the value. A space
// becomes "+", so a real plus has to be escaped: "a b+c" gives "a+b%2Bc".
std::string form_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (unsigned char c : text) {
        bool const alnum = ascii::is_alnum(c);
        if (alnum || c == '*' || c == '-' || c == '.' || c == '_')
            encoded.push_back(static_cast<char>(c));
        else if (c == ' ')
            encoded.push_back('+');
        else {
            encoded.push_back('%');
            encoded.push_back(HEX[c >> 4]);
            encoded.push_back(HEX[c & 0xF]);
        }
    }
    return encoded;
}

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// The handle holding `text`, any scheme allowed, or the code libcurl refused it with.
std::expected<UrlHandle, CURLUcode> handle_of(std::string_view text)
{
    // Ownership starts at once, so the handle is released when libcurl refuses the text below.
    UrlHandle handle(curl_url());
    if (!handle)
        return std::unexpected(CURLUE_OUT_OF_MEMORY);
    auto const set = curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (set != CURLUE_OK)
        return std::unexpected(set);
    return handle;
}

} // namespace

// Reads the text as libcurl sees it, without the WHATWG rewriting or the host and port clean-up of
// Url::parse(). A part that is absent is nullopt, and each failure other than a missing host
// counts as malformed.
std::expected<UrlParts, UrlPartsError> read_url_parts(std::string_view text)
{
    auto handle = handle_of(text);
    if (!handle)
        return std::unexpected(handle.error() == CURLUE_NO_HOST ? UrlPartsError::NoHost : UrlPartsError::Malformed);
    return UrlParts{
        .scheme = part(handle->get(), CURLUPART_SCHEME),
        .host = part(handle->get(), CURLUPART_HOST),
        .user = part(handle->get(), CURLUPART_USER),
        .password = part(handle->get(), CURLUPART_PASSWORD),
    };
}

std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference)
{
    auto handle = handle_of(base);
    if (!handle)
        return std::nullopt;
    // NB: libcurl resolves a relative URL set onto a handle that holds the base.
    if (curl_url_set(handle->get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return part(handle->get(), CURLUPART_URL);
}

} // namespace net
