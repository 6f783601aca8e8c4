#include "net/transfer.h"

#include "net/url.h"
#include "support/process_threads.h"

#include <algorithm>
#include <cstring>

namespace net {

static constexpr std::size_t LARGE_BODY_BYTES = 1024 * 1024;
static constexpr std::size_t LARGE_BODY_UPLOAD_BUFFER = 2 * 1024 * 1024;
// NB: curl reads 16 KiB at a time unless told otherwise: a large body then costs a poll, a read and a sink call
// per 16 KiB, which is most of what a receiving thread does beyond copying the bytes. A small reply only ever
// touches the first page of the buffer, so every request gets the larger one. A body streamed over plain HTTP
// wakes its thread once per buffer-full (ReceiveLowWater), so a larger one also means fewer wake-ups.
static constexpr std::size_t DEFAULT_RECEIVE_BUFFER = 1024 * 1024;
// A wait for a buffer-full lasts this long at most; a sender slower than that is then read piece by piece again
// until its next piece comes.
static constexpr int LOW_WATER_WAIT_MS = 10;

Slot::~Slot()
{
    if (easy)
        curl_easy_cleanup(easy);
    if (multi)
        curl_multi_cleanup(multi);
}

ClientState::ClientState(HttpClientOptions options, std::string ca_file)
    : m_options(std::move(options)), m_ca_file(std::move(ca_file))
{
    m_share = curl_share_init();
    if (!m_share)
        return;
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &ClientState::lock_share);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &ClientState::unlock_share);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    // NB: Connections are not shared here: curl's shared connection cache is not safe across threads. Each slot's
    // multi handle keeps its own connection instead, and idle slots are handed out per origin.
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ClientState::~ClientState()
{
    m_idle.clear(); // every easy handle leaves the share before the share goes
    if (m_share)
        curl_share_cleanup(m_share);
}

void ClientState::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self)
{
    static_cast<ClientState*>(self)->m_share_locks[static_cast<std::size_t>(data)].lock();
}

void ClientState::unlock_share(CURL*, curl_lock_data data, void* self)
{
    static_cast<ClientState*>(self)->m_share_locks[static_cast<std::size_t>(data)].unlock();
}

std::unique_ptr<Slot> ClientState::take_slot(std::string const& origin)
{
    auto const now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> found;
    {
        std::lock_guard lock(m_idle_mutex);
        for (auto& slot : m_idle) {
            if (now - slot->idle_since >= m_options.pool_idle_timeout)
                expired.push_back(std::move(slot));
        }
        std::erase(m_idle, nullptr);
        // The most recently used slot has the warmest connection.
        auto it = std::find_if(m_idle.rbegin(), m_idle.rend(), [&](auto const& slot) { return slot->origin == origin; });
        if (it != m_idle.rend()) {
            found = std::move(*it);
            m_idle.erase(std::next(it).base());
        }
    }
    expired.clear(); // closes their connections outside the lock
    if (found)
        return found;
    auto slot = std::make_unique<Slot>();
    slot->easy = curl_easy_init();
    slot->multi = curl_multi_init();
    slot->origin = origin;
    if (!slot->easy || !slot->multi)
        return nullptr;
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 2L);
    return slot;
}

void ClientState::give_back(std::unique_ptr<Slot> slot)
{
    slot->idle_since = std::chrono::steady_clock::now();
    std::unique_ptr<Slot> surplus;
    {
        std::lock_guard lock(m_idle_mutex);
        auto same = std::count_if(m_idle.begin(), m_idle.end(), [&](auto const& idle) { return idle->origin == slot->origin; });
        if (static_cast<std::size_t>(same) >= m_options.pool_max_idle_per_host)
            surplus = std::move(slot);
        else
            m_idle.push_back(std::move(slot));
    }
}

void AbandonSignal::abandon()
{
    std::lock_guard lock(m_mutex);
    m_abandoned = true;
    if (m_multi)
        curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

bool AbandonSignal::abandoned() const
{
    std::lock_guard lock(m_mutex);
    return m_abandoned;
}

void AbandonSignal::attach(void* multi)
{
    std::lock_guard lock(m_mutex);
    m_multi = multi;
}

void AbandonSignal::detach()
{
    std::lock_guard lock(m_mutex);
    m_multi = nullptr;
}

Transfer::Transfer(std::shared_ptr<ClientState> client, std::unique_ptr<Slot> slot, HttpRequest request,
                   std::shared_ptr<AbandonSignal> abandon)
    : m_client(std::move(client)), m_slot(std::move(slot)), m_request(std::move(request)), m_abandon(std::move(abandon))
{
}

Transfer::~Transfer()
{
    if (m_added)
        curl_multi_remove_handle(m_slot->multi, m_slot->easy);
    if (m_header_list)
        curl_slist_free_all(m_header_list);
    if (m_mime)
        curl_mime_free(m_mime);
    if (m_slot)
        m_client->give_back(std::move(m_slot));
}

static HttpError request_error(std::string message)
{
    return HttpError{.kind = HttpErrorKind::Request, .timed_out = false, .message = std::move(message)};
}

std::expected<std::unique_ptr<Transfer>, HttpError>
Transfer::start(std::shared_ptr<ClientState> client, HttpRequest request, std::optional<std::chrono::milliseconds> timeout,
                std::shared_ptr<AbandonSignal> abandon, bool abandon_ends_body)
{
    auto url = Url::parse(request.url);
    if (!url)
        return std::unexpected(request_error("invalid URL: " + url.error()));
    auto slot = client->take_slot(url->origin());
    if (!slot)
        return std::unexpected(HttpError{.kind = HttpErrorKind::Transport, .timed_out = false, .message = "out of memory"});
    std::unique_ptr<Transfer> transfer(new Transfer(std::move(client), std::move(slot), std::move(request), std::move(abandon)));
    if (auto configured = transfer->configure(timeout); !configured)
        return std::unexpected(std::move(configured.error()));
    if (curl_multi_add_handle(transfer->m_slot->multi, transfer->m_slot->easy) != CURLM_OK)
        return std::unexpected(HttpError{.kind = HttpErrorKind::Transport, .timed_out = false, .message = "cannot start the transfer"});
    transfer->m_added = true;
    transfer->m_abandon_ends_body = abandon_ends_body;
    transfer->m_last_activity = Clock::now();
    return transfer;
}

static bool is_token(std::string_view text) { return is_header_name(text); }

std::expected<void, HttpError> Transfer::configure(std::optional<std::chrono::milliseconds> timeout)
{
    CURL* easy = m_slot->easy;
    auto const& options = m_client->options();
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, m_request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L); // a verbose trace would print headers and queries
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error_buffer.data());
    curl_easy_setopt(easy, CURLOPT_SHARE, m_client->share());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); // the client takes redirect hops itself, by its rules
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(timeout->count()) : 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.pool_idle_timeout.count()));
    // NB: The floor is the program's own: a system OpenSSL configuration lowered for some other program (say
    // MinProtocol = TLSv1) must not let a token go out over TLS 1.0 or 1.1.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!m_client->ca_file().empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_client->ca_file().c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (m_request.accept_gzip)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    auto const receive_buffer = m_request.receive_buffer_bytes != 0 ? m_request.receive_buffer_bytes : DEFAULT_RECEIVE_BUFFER;
    m_receive_buffer = std::clamp<std::size_t>(receive_buffer, 1024, CURL_MAX_READ_SIZE);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(m_receive_buffer));

    if (!is_token(m_request.method))
        return std::unexpected(request_error("invalid HTTP method"));
    bool has_expect = false;
    bool has_content_type = false;
    for (auto const& [name, value] : m_request.headers) {
        if (!is_header_name(name))
            return std::unexpected(request_error("invalid header name"));
        if (!is_header_value(value))
            return std::unexpected(request_error("invalid value of header " + name));
        has_expect = has_expect || same_header_name(name, "Expect");
        has_content_type = has_content_type || same_header_name(name, "Content-Type");
        // curl drops "Name:" with nothing after it; "Name;" is its way to send an empty value.
        auto line = value.empty() ? name + ";" : name + ": " + value;
        m_header_list = curl_slist_append(m_header_list, line.c_str());
    }
    if (!has_expect) // no 100-continue round trip before a body
        m_header_list = curl_slist_append(m_header_list, "Expect:");
    // curl labels a posted body as a form unless told otherwise; a request without a type sends none.
    bool const posts = std::holds_alternative<std::string>(m_request.body) || std::holds_alternative<StreamBody>(m_request.body) ||
                       (m_request.method == "POST" && !m_request.has_body());
    if (posts && !has_content_type)
        m_header_list = curl_slist_append(m_header_list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_header_list);

    auto const& method = m_request.method;
    if (method == "HEAD" && !m_request.has_body()) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return {};
    }
    // NB: curl sends no request body with CURLOPT_NOBODY, so a HEAD that carries one goes out as a custom method
    // and the transfer counts as done at the response head: a HEAD response has no body to wait for.
    m_done_at_head = method == "HEAD";
    if (auto* bytes = std::get_if<std::string>(&m_request.body)) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes->data());
        // NB: A large body in bigger pieces: a 64 KiB upload buffer costs an 8 MiB chunk 128 sends.
        if (bytes->size() >= LARGE_BODY_BYTES)
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(LARGE_BODY_UPLOAD_BUFFER));
    } else if (auto* parts = std::get_if<MultipartBody>(&m_request.body)) {
        m_mime = curl_mime_init(easy);
        for (auto const& part : parts->parts) {
            curl_mimepart* mime_part = curl_mime_addpart(m_mime);
            curl_mime_name(mime_part, part.name.c_str());
            curl_mime_data(mime_part, part.data.data(), part.data.size());
            if (part.filename)
                curl_mime_filename(mime_part, part.filename->c_str());
            if (part.content_type)
                curl_mime_type(mime_part, part.content_type->c_str());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, m_mime);
    } else if (auto* stream = std::get_if<StreamBody>(&m_request.body)) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         stream->length ? static_cast<curl_off_t>(*stream->length) : curl_off_t{-1});
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (method != "GET" && method != "POST")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    else if (method == "GET" && m_request.has_body())
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    return {};
}

std::expected<void, HttpError> Transfer::wait_head()
{
    if (m_abandon) {
        if (m_abandon->abandoned())
            return std::unexpected(HttpError{.kind = HttpErrorKind::Abandoned, .timed_out = false, .message = "request abandoned"});
        m_abandon->attach(m_slot->multi);
    }
    auto result = drive(true);
    if (m_abandon)
        m_abandon->detach();
    if (!result)
        return result;
    if (!m_head_done)
        return std::unexpected(HttpError{.kind = HttpErrorKind::Transport, .timed_out = false, .message = "connection closed before a response head"});
    return {};
}

std::expected<void, HttpError> Transfer::drive(bool until_head)
{
    auto const idle_limit = m_client->options().read_idle_timeout;
    while (!m_finished) {
        if (until_head && m_head_done)
            return {};
        int running = 0;
        if (auto code = curl_multi_perform(m_slot->multi, &running); code != CURLM_OK)
            return std::unexpected(HttpError{.kind = HttpErrorKind::Transport, .timed_out = false, .message = curl_multi_strerror(code)});
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_slot->multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                m_finished = true;
                m_result = message->data.result;
            }
        }
        if (m_head_done && m_done_at_head)
            m_finished = true;
        if (m_finished || (until_head && m_head_done))
            break;
        if ((until_head || m_abandon_ends_body) && m_abandon && m_abandon->abandoned())
            return std::unexpected(HttpError{.kind = HttpErrorKind::Abandoned, .timed_out = false, .message = "request abandoned"});
        // NB: A transfer never outlives the program: its end stops every request, so the thread waiting on it can
        // be joined before the exit handlers tear the TLS library down.
        if (process_threads::stop_requested())
            return std::unexpected(HttpError{.kind = HttpErrorKind::Abandoned, .timed_out = false, .message = "request abandoned: the program is ending"});
        int wait_ms = 1000;
        if (!until_head && m_watch.check) {
            auto const now = Clock::now();
            if (now >= m_next_watch) {
                if (auto checked = m_watch.check(); !checked) {
                    m_sink_error = checked.error();
                    return std::unexpected(HttpError{.kind = HttpErrorKind::Body, .timed_out = false, .message = std::move(checked.error())});
                }
                m_next_watch = now + m_watch.period;
            }
            auto const until = std::chrono::duration_cast<std::chrono::milliseconds>(m_next_watch - now).count() + 1;
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(until, 1, wait_ms));
        }
        if (idle_limit && m_connected && (until_head || !m_watch.check)) {
            auto const quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_last_activity);
            if (quiet >= *idle_limit)
                return std::unexpected(HttpError{.kind = HttpErrorKind::Timeout,
                                                 .timed_out = true,
                                                 .message = "no data received within the read time-out"});
            wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, (*idle_limit - quiet).count() + 1));
        }
        if (m_low_water)
            wait_ms = set_low_water(wait_ms);
        curl_waitfd stop{.fd = process_threads::stop_fd(), .events = CURL_WAIT_POLLIN, .revents = 0};
        if (auto code = curl_multi_poll(m_slot->multi, &stop, 1, wait_ms, nullptr); code != CURLM_OK)
            return std::unexpected(HttpError{.kind = HttpErrorKind::Transport, .timed_out = false, .message = curl_multi_strerror(code)});
    }
    // One perform can bring the head and end the transfer; a failure after the head belongs to the body read.
    if (until_head && m_head_done)
        return {};
    if (m_result != CURLE_OK)
        return std::unexpected(error_from(m_result));
    return {};
}

// NB: Only where the bytes still to come on the socket are known: the body's own, after a head with a length,
// undecoded. Over TLS the library may already hold some of them, read ahead, and a mark above what the socket
// still gets would hold the wait until its cap every time.
bool Transfer::low_water_fits() const
{
    if (m_request.accept_gzip || m_request.method == "HEAD")
        return false;
    auto url = Url::parse(m_request.url);
    return url && url->scheme() == "http";
}

int Transfer::set_low_water(int wait_ms)
{
    // A wait that brought nothing sets the mark back: a slow sender's bytes are taken as they come.
    bool const flowing = m_delivered != m_delivered_at_wait;
    m_delivered_at_wait = m_delivered;
    std::size_t wanted = 1;
    curl_off_t length = -1;
    curl_off_t received = 0;
    if (flowing && curl_easy_getinfo(m_slot->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        curl_easy_getinfo(m_slot->easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && length > received)
        wanted = std::min(m_receive_buffer, static_cast<std::size_t>(length - received));
    m_low_water->set(wanted);
    return m_low_water->raised() ? std::min(wait_ms, LOW_WATER_WAIT_MS) : wait_ms;
}

HttpError Transfer::too_large_error() const
{
    return HttpError{.kind = HttpErrorKind::Body,
                     .timed_out = false,
                     .message = "response body larger than " + std::to_string(*m_body_limit) + " bytes",
                     .too_large = true};
}

// The body's declared length, when it is the length of what the sink will get (no content coding asked for).
static std::optional<std::uint64_t> declared_body_length(CURL* easy, bool decoded)
{
    curl_off_t length = -1;
    if (decoded || curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

std::expected<std::uint64_t, HttpError> Transfer::read_body(BodySink sink, BodyWatch watch, std::optional<std::uint64_t> limit)
{
    if (m_body_taken)
        return std::unexpected(HttpError{.kind = HttpErrorKind::Body, .timed_out = false, .message = "body already read"});
    m_body_taken = true;
    m_body_limit = limit;
    // NB: Refused before any byte goes to the sink: the connection is closed with the unread body.
    if (m_body_limit) {
        auto const declared = declared_body_length(m_slot->easy, m_request.accept_gzip);
        if ((declared && *declared > *m_body_limit) || m_pending.size() > *m_body_limit)
            return std::unexpected(too_large_error());
    }
    m_sink = std::move(sink);
    m_watch = std::move(watch);
    m_next_watch = Clock::now() + m_watch.period;
    if (!m_pending.empty()) {
        auto pending = std::move(m_pending);
        m_pending.clear();
        if (auto delivered = m_sink(pending); !delivered)
            return std::unexpected(HttpError{.kind = HttpErrorKind::Body, .timed_out = false, .message = delivered.error()});
        m_delivered += pending.size();
    }
    if (m_paused) {
        m_paused = false;
        // NB: The held piece reaches the sink inside this call.
        if (auto code = curl_easy_pause(m_slot->easy, CURLPAUSE_CONT); code != CURLE_OK)
            return std::unexpected(error_from(code));
    }
    bool const watch_abandon = m_abandon && m_abandon_ends_body;
    if (watch_abandon)
        m_abandon->attach(m_slot->multi);
    std::expected<void, HttpError> driven;
    {
        ReceiveLowWater low_water(m_slot->easy, m_slot->multi); // set back before the connection serves anything else
        m_low_water = low_water_fits() ? &low_water : nullptr;
        m_delivered_at_wait = m_delivered;
        driven = drive(false);
        m_low_water = nullptr;
    }
    if (watch_abandon)
        m_abandon->detach();
    if (!driven)
        return std::unexpected(std::move(driven.error()));
    return m_delivered;
}

std::optional<std::string> Transfer::redirect_url() const
{
    char* target = nullptr;
    if (curl_easy_getinfo(m_slot->easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
        return std::nullopt;
    return std::string(target);
}

static void replace_all(std::string& text, std::string_view what, std::string_view with)
{
    if (what.empty())
        return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string Transfer::redacted(std::string text) const
{
    if (auto url = Url::parse(m_request.url); url) {
        if (auto query = url->query(); query && !query->empty())
            replace_all(text, *query, "query=redacted");
    }
    for (auto const& [name, value] : m_request.headers) {
        if (value.size() >= 4)
            replace_all(text, value, "redacted");
    }
    return text;
}

// NB: With the floor in the client hello, a server that has nothing newer answers with a protocol-version alert
// (or, for an SSL 3 or TLS 1.0 server hello that slips through, OpenSSL's own "unsupported protocol").
static bool offered_only_old_tls(std::string_view text)
{
    return text.find("alert protocol version") != std::string_view::npos ||
           text.find("unsupported protocol") != std::string_view::npos;
}

HttpError Transfer::error_from(CURLcode code) const
{
    if (code == CURLE_WRITE_ERROR && m_too_large)
        return too_large_error();
    if (code == CURLE_WRITE_ERROR && m_sink_error)
        return HttpError{.kind = HttpErrorKind::Body, .timed_out = false, .message = *m_sink_error};
    if (code == CURLE_ABORTED_BY_CALLBACK && m_source_error)
        return HttpError{.kind = HttpErrorKind::Transport, .timed_out = false, .message = "request body: " + *m_source_error};
    auto kind = net_error_from_curl(code);
    std::string text = m_error_buffer[0] ? std::string(m_error_buffer.data()) : std::string(curl_easy_strerror(code));
    text = redacted(std::move(text));
    if (kind == HttpErrorKind::Timeout)
        return HttpError{.kind = m_connected ? HttpErrorKind::Timeout : HttpErrorKind::Connect, .timed_out = true, .message = text};
    if (!m_connected && (kind == HttpErrorKind::Transport || kind == HttpErrorKind::Body))
        kind = HttpErrorKind::Connect; // nothing stood yet: the TCP connection or the TLS handshake broke
    else if (m_head_done && kind == HttpErrorKind::Transport)
        kind = HttpErrorKind::Body;
    else if (!m_head_done && kind == HttpErrorKind::Body && code != CURLE_WRITE_ERROR)
        kind = HttpErrorKind::Transport; // the connection broke before any reply
    bool const old_tls = code == CURLE_SSL_CONNECT_ERROR && offered_only_old_tls(text);
    if (old_tls)
        text += " (server offers only TLS 1.0 or 1.1; at least " + std::string(TLS_FLOOR_TEXT) + " is required)";
    return HttpError{.kind = kind, .timed_out = false, .message = std::move(text), .old_tls = old_tls};
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_pointer)
{
    auto* self = static_cast<Transfer*>(self_pointer);
    size_t const length = size * count;
    std::string_view line(data, length);
    self->m_last_activity = Clock::now();
    if (self->m_head_done)
        return length; // trailers after a chunked body
    if (line.starts_with("HTTP/")) {
        self->m_headers.clear();
        self->m_raw_headers.clear();
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(self->m_slot->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) {
            self->m_headers.clear(); // an interim reply; the real head follows
            self->m_raw_headers.clear();
            return length;
        }
        self->m_status = static_cast<std::uint16_t>(code);
        self->m_head_done = true;
        return length;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    self->m_raw_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    self->m_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return length;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self_pointer)
{
    auto* self = static_cast<Transfer*>(self_pointer);
    size_t const length = size * count;
    self->m_last_activity = Clock::now();
    if (!self->m_sink) {
        // NB: Only the piece that came with the head is kept here; curl then holds the rest until a sink is
        // there. Otherwise one perform could pull megabytes into this buffer, each byte copied on its way.
        if (!self->m_pending.empty()) {
            self->m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->m_pending.assign(data, length);
        return length;
    }
    // NB: Checked against what is left, so the sum cannot wrap; the bytes past the bound never reach the sink.
    if (self->m_body_limit && length > *self->m_body_limit - std::min(*self->m_body_limit, self->m_delivered)) {
        self->m_too_large = true;
        return 0;
    }
    if (auto delivered = self->m_sink(std::string_view(data, length)); !delivered) {
        self->m_sink_error = delivered.error();
        return 0;
    }
    self->m_delivered += length;
    return length;
}

size_t Transfer::on_read(char* data, size_t size, size_t count, void* self_pointer)
{
    auto* self = static_cast<Transfer*>(self_pointer);
    auto* stream = std::get_if<StreamBody>(&self->m_request.body);
    if (!stream || !stream->read)
        return 0;
    auto got = stream->read(std::span<char>(data, size * count));
    if (!got) {
        self->m_source_error = got.error();
        return CURL_READFUNC_ABORT;
    }
    self->m_last_activity = Clock::now();
    return *got;
}

int Transfer::on_connected(void* self_pointer, char* primary_ip, char*, int, int)
{
    auto* self = static_cast<Transfer*>(self_pointer);
    self->m_connected = true;
    self->m_last_activity = Clock::now();
    if (primary_ip && *primary_ip)
        self->m_peer_ip = std::string(primary_ip);
    return CURL_PREREQFUNC_OK;
}

} // namespace net
