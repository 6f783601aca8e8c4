// An absolute URL as the HTTP layer reads and writes it, parsed as browsers do (the WHATWG URL Standard): spaces
// and C0 controls around it dropped, tabs and line breaks inside it removed, a backslash read as a slash in the
// scheme, host and path of http(s) and the other special schemes, dot segments (also written as %2e) resolved,
// path, query and fragment percent-encoded with the standard's encode sets, IPv4 hosts in short or hexadecimal
// forms written out ("127.1" is 127.0.0.1), scheme and host lower-cased, a port equal to the scheme's default
// dropped. A value type; copies are independent. Any thread, one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net {

class Url {
public:
    // Nothing but an absolute http or https URL parses; the error is the parser's message ("Bad hostname").
    [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view text);
    // Any scheme with a host ("ftp://h/x" too), for callers that judge the scheme themselves.
    [[nodiscard]] static std::expected<Url, std::string> parse_any_scheme(std::string_view text);

    Url(Url const& other);
    Url& operator=(Url const& other);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    [[nodiscard]] std::string scheme() const;
    // The host as written in the URL: an IPv6 address keeps its brackets.
    [[nodiscard]] std::string host() const;
    // The explicit port, when the URL names one other than the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port() const;
    // The explicit port, else the scheme's default (80 or 443; 443 for a scheme other than http).
    [[nodiscard]] std::uint16_t port_or_default() const;
    [[nodiscard]] std::string path() const;
    // A "?" followed by nothing is a query too: an empty one.
    [[nodiscard]] std::optional<std::string> query() const;
    [[nodiscard]] bool has_query() const { return query().has_value(); }
    // "scheme://host:port" with the effective port: equal texts mean the same origin.
    [[nodiscard]] std::string origin() const;

    // The path as given, percent-encoding what a path may not hold as is.
    void set_path(std::string_view path);
    // The query as given, percent-encoding what a query may not hold as is; nothing removes it.
    void set_query(std::optional<std::string_view> query);
    void clear_fragment();
    // Drops the user name and password ("user:pw@"), which an address shown to people must never carry.
    void clear_user_info();

    [[nodiscard]] std::string to_string() const;

private:
    struct Handle;
    [[nodiscard]] static std::expected<Url, std::string> parse_prepared(std::string_view text, bool any_scheme);
    explicit Url(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> m_handle;
};

// The text as the URL Standard's parser sees it before the parts are read: outer spaces and controls dropped,
// tabs and line breaks removed, backslashes as slashes, dot segments resolved and the encode sets applied.
[[nodiscard]] std::string whatwg_prepared(std::string_view text);

// The same rewrite without the shortcut for text that is (nearly) prepared already; the two agree on every input.
[[nodiscard]] std::string whatwg_rewritten(std::string_view text);

// One name or value of an application/x-www-form-urlencoded query: space as "+", A-Z a-z 0-9 * - . _ as they
// are, every other byte as %XX.
[[nodiscard]] std::string form_encode(std::string_view text);

// `text` with the user-info of its authority removed ("http://u:pw@h/x" -> "http://h/x"), for showing an address
// that may not parse at all; a text without "://" or without user-info is kept as it is.
[[nodiscard]] std::string text_without_user_info(std::string_view text);

// The host without the brackets of an IPv6 literal: what a resolver or a socket address wants.
[[nodiscard]] std::string bare_host(std::string_view host);

// A URL read as libcurl itself reads it before it sends a request, for the checks that must judge what libcurl
// will send rather than the URL Standard's reading above: any scheme, the parts as libcurl keeps them, and a
// reference resolved against a base.
enum class UrlPartsError {
    NoHost,    // it reads as a URL without a host
    Malformed, // it does not read as a URL at all
};

struct UrlParts {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::string> user;     // present when the URL names one, even an empty one
    std::optional<std::string> password; // likewise
};

[[nodiscard]] std::expected<UrlParts, UrlPartsError> read_url_parts(std::string_view text);

// The absolute URL that `reference` names relative to `base` (which read_url_parts accepts; the reference itself
// only with a scheme libcurl supports); none when either does not read.
[[nodiscard]] std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

} // namespace net
