#include "net/url.h"

#include "net/curl.h"

#include <cctype>

namespace net {

struct Url::Handle {
    CURLU* url = nullptr;
    ~Handle()
    {
        if (url)
            curl_url_cleanup(url);
    }
};

Url::Url(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

Url::Url(Url const& other) : m_handle(std::make_unique<Handle>())
{
    m_handle->url = curl_url_dup(other.m_handle->url);
}

Url& Url::operator=(Url const& other)
{
    if (this != &other)
        *this = Url(other);
    return *this;
}

static std::optional<std::string> part(CURLU* url, CURLUPart which)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

static std::string lowered(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

static std::uint16_t default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

std::expected<Url, std::string> Url::parse(std::string_view text)
{
    ensure_curl_initialised();
    auto handle = std::make_unique<Handle>();
    handle->url = curl_url();
    if (!handle->url)
        return std::unexpected("out of memory");
    std::string owned(text);
    if (auto rc = curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(curl_url_strerror(rc));
    auto scheme = lowered(part(handle->url, CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https")
        return std::unexpected("unsupported scheme");
    auto host = part(handle->url, CURLUPART_HOST);
    if (!host || host->empty())
        return std::unexpected("empty host");
    (void)curl_url_set(handle->url, CURLUPART_HOST, lowered(*host).c_str(), 0); // a lower-cased valid host stays valid
    if (auto port = part(handle->url, CURLUPART_PORT); port && *port == std::to_string(default_port(scheme)))
        (void)curl_url_set(handle->url, CURLUPART_PORT, nullptr, 0); // clearing a part cannot fail
    return Url(std::move(handle));
}

std::string Url::scheme() const { return lowered(part(m_handle->url, CURLUPART_SCHEME).value_or("")); }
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
    return scheme() + "://" + lowered(host()) + ":" + std::to_string(port_or_default());
}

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

void Url::set_path(std::string_view path)
{
    auto encoded = percent_encoded(path, "?`{}");
    if (encoded.empty() || encoded.front() != '/')
        encoded.insert(encoded.begin(), '/');
    (void)curl_url_set(m_handle->url, CURLUPART_PATH, encoded.c_str(), 0); // an encoded path is always accepted
}

void Url::set_query(std::optional<std::string_view> query)
{
    if (!query) {
        (void)curl_url_set(m_handle->url, CURLUPART_QUERY, nullptr, 0);
        return;
    }
    auto encoded = percent_encoded(*query, "'");
    (void)curl_url_set(m_handle->url, CURLUPART_QUERY, encoded.c_str(), 0); // an encoded query is always accepted
}

void Url::clear_fragment() { (void)curl_url_set(m_handle->url, CURLUPART_FRAGMENT, nullptr, 0); }

std::string Url::to_string() const { return part(m_handle->url, CURLUPART_URL).value_or(""); }

std::string bare_host(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

std::string form_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (unsigned char c : text) {
        bool const alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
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

} // namespace net
