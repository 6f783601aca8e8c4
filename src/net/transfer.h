// One request on one pooled curl handle: started by the client, driven on the calling thread until its head and
// then, on demand, through its body. Private to net/. One thread at a time.
#pragma once

#include "net/curl.h"
#include "net/http_client.h"
#include "net/receive_low_water.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace net {

// A curl easy handle with the multi handle whose connection cache keeps its kept-alive connection.
struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string origin;
    std::chrono::steady_clock::time_point idle_since;
    ~Slot();
};

// What every copy of a client shares: its settings, the DNS and TLS session cache, and the idle slots per origin.
class ClientState {
public:
    ClientState(HttpClientOptions options, std::string ca_file);
    ~ClientState();
    [[nodiscard]] bool valid() const { return m_share != nullptr; }

    HttpClientOptions const& options() const { return m_options; }
    std::string const& ca_file() const { return m_ca_file; }
    CURLSH* share() const { return m_share; }

    [[nodiscard]] std::unique_ptr<Slot> take_slot(std::string const& origin);
    void give_back(std::unique_ptr<Slot> slot);

private:
    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock_share(CURL*, curl_lock_data data, void* self);

    HttpClientOptions m_options;
    std::string m_ca_file;
    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_share_locks;
    std::mutex m_idle_mutex;
    std::vector<std::unique_ptr<Slot>> m_idle;
};

class Transfer {
public:
    using Clock = std::chrono::steady_clock;

    // Sets the request on a slot and adds it to the slot's multi handle; nothing is sent before wait_head().
    [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, HttpError>
    start(std::shared_ptr<ClientState> client, HttpRequest request, std::optional<std::chrono::milliseconds> timeout,
          std::shared_ptr<AbandonSignal> abandon, bool abandon_ends_body = false);
    ~Transfer();

    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;

    [[nodiscard]] std::expected<void, HttpError> wait_head();
    // `limit`: the most body bytes taken, or none; past it the read fails as a too-large body error.
    [[nodiscard]] std::expected<std::uint64_t, HttpError> read_body(BodySink sink, BodyWatch watch = {},
                                                                   std::optional<std::uint64_t> limit = {});

    [[nodiscard]] std::uint16_t status() const { return m_status; }
    // The head's headers, moved out for the response that keeps them from then on.
    [[nodiscard]] HttpHeaders take_headers() { return std::move(m_headers); }
    [[nodiscard]] HttpHeaders take_raw_headers() { return std::move(m_raw_headers); }
    [[nodiscard]] std::optional<std::string> const& peer_ip() const { return m_peer_ip; }
    // Where a 3xx points, resolved against the request URL.
    [[nodiscard]] std::optional<std::string> redirect_url() const;
    [[nodiscard]] HttpRequest const& request() const { return m_request; }

private:
    Transfer(std::shared_ptr<ClientState> client, std::unique_ptr<Slot> slot, HttpRequest request,
             std::shared_ptr<AbandonSignal> abandon);

    [[nodiscard]] std::expected<void, HttpError> configure(std::optional<std::chrono::milliseconds> timeout);
    // Runs curl until the head is in (when `until_head`) or the transfer ends.
    [[nodiscard]] std::expected<void, HttpError> drive(bool until_head);
    // Sets the socket's low-water mark for the next wait; returns how long that wait may last at most.
    [[nodiscard]] int set_low_water(int wait_ms);
    [[nodiscard]] bool low_water_fits() const;
    [[nodiscard]] HttpError error_from(CURLcode code) const;
    [[nodiscard]] HttpError too_large_error() const;
    [[nodiscard]] std::string redacted(std::string text) const;

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_read(char* data, size_t size, size_t count, void* self);
    static int on_connected(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port);

    std::shared_ptr<ClientState> m_client;
    std::unique_ptr<Slot> m_slot;
    HttpRequest m_request;
    std::shared_ptr<AbandonSignal> m_abandon;
    bool m_abandon_ends_body = false;
    BodyWatch m_watch;
    Clock::time_point m_next_watch;
    curl_slist* m_header_list = nullptr;
    curl_mime* m_mime = nullptr;
    std::array<char, CURL_ERROR_SIZE> m_error_buffer {};

    bool m_added = false;
    bool m_connected = false;
    bool m_head_done = false;
    bool m_finished = false;
    bool m_done_at_head = false; // a HEAD sent with a body: no response body follows its head
    bool m_body_taken = false;
    CURLcode m_result = CURLE_OK;
    Clock::time_point m_last_activity;

    std::uint16_t m_status = 0;
    HttpHeaders m_headers;
    HttpHeaders m_raw_headers; // values with the white space after them kept
    std::optional<std::string> m_peer_ip;
    std::string m_pending;       // the first body piece, when it came before a sink was there
    bool m_paused = false;       // curl holds the next piece until read_body() has a sink for it
    BodySink m_sink;
    std::uint64_t m_delivered = 0;
    std::size_t m_receive_buffer = 0;
    ReceiveLowWater* m_low_water = nullptr; // while read_body() streams a body of known length over plain HTTP
    std::uint64_t m_delivered_at_wait = 0;
    std::optional<std::uint64_t> m_body_limit;
    bool m_too_large = false;
    std::optional<std::string> m_sink_error;
    std::optional<std::string> m_source_error;
};

} // namespace net
