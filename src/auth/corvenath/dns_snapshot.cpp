#include "auth/corvenath/dns_snapshot.h"

#include "auth/corvenath/network_log.h"
#include "support/process_threads.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <variant>
#include <vector>

namespace auth_corvenath {

std::atomic<std::uint64_t> CORVENATH_LAST_DNS_SNAPSHOT_SECS{0};

namespace {

// Snapshots started and not yet recorded, so a program can wait for them before it exits.
struct InFlight {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
};

InFlight& in_flight()
{
    static InFlight s_in_flight;
    return s_in_flight;
}

using Answer = std::variant<std::vector<std::string>, std::string>; // addresses, or the resolver's error text

struct Resolution {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Answer> answer;
};

std::string address_text(sockaddr const* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const*>(address)->sin6_addr, text, sizeof text);
    return text;
}

Answer resolve(std::string const& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    auto service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::string(gai_strerror(rc));
    std::vector<std::string> addresses;
    for (auto* entry = found; entry; entry = entry->ai_next) {
        if (auto text = address_text(entry->ai_addr); !text.empty())
            addresses.push_back(std::move(text));
    }
    freeaddrinfo(found);
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

std::string joined(std::vector<std::string> const& texts)
{
    std::string out;
    for (auto const& text : texts) {
        if (!out.empty())
            out.push_back(',');
        out += text;
    }
    return out;
}

std::uint64_t unix_seconds()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

} // namespace

bool claim_dns_snapshot_window(std::atomic<std::uint64_t>& last_secs, std::uint64_t now_secs)
{
    auto last = last_secs.load();
    auto const since = now_secs > last ? now_secs - last : 0;
    if (since < DNS_SNAPSHOT_INTERVAL_SECS)
        return false;
    return last_secs.compare_exchange_strong(last, now_secs);
}

void run_corvenath_dns_snapshot(std::string host, std::uint16_t port, std::string request_execution_id,
                                std::chrono::milliseconds limit)
{
    auto resolution = std::make_shared<Resolution>();
    // NB: getaddrinfo cannot be cancelled, so it runs on its own thread; after the limit its answer is dropped.
    // The resolver's own time-outs bound it, so the program's end can still join it.
    auto started = process_threads::start("dns-snapshot", [resolution, host, port] {
        auto answer = resolve(host, port);
        std::lock_guard lock(resolution->mutex);
        resolution->answer = std::move(answer);
        resolution->ready.notify_all();
    });
    if (!started)
        return; // the program is ending
    std::optional<Answer> answer;
    {
        std::unique_lock lock(resolution->mutex);
        if (resolution->ready.wait_for(lock, limit, [&] { return resolution->answer.has_value(); }))
            answer = std::move(resolution->answer);
    }
    if (!answer) {
        log_corvenath_network("warn", "auth.network.dns_snapshot_failed", request_execution_id,
                              "host=" + host + " error=timeout", Json{{"host", host}, {"error", "timeout"}});
        return;
    }
    if (auto const* error = std::get_if<std::string>(&*answer)) {
        log_corvenath_network("warn", "auth.network.dns_snapshot_failed", request_execution_id,
                              "host=" + host + " error=" + *error, Json{{"host", host}, {"error", *error}});
        return;
    }
    auto const& addresses = std::get<std::vector<std::string>>(*answer);
    log_corvenath_network("info", "auth.network.dns_snapshot", request_execution_id,
                          "host=" + host + " answers=" + joined(addresses), Json{{"host", host}, {"answers", addresses}});
}

void schedule_corvenath_dns_snapshot(net::Url const& endpoint, std::string_view request_execution_id)
{
    if (!claim_dns_snapshot_window(CORVENATH_LAST_DNS_SNAPSHOT_SECS, unix_seconds()))
        return;
    auto host = net::bare_host(endpoint.host());
    if (host.empty())
        return;
    auto& flights = in_flight();
    {
        std::lock_guard lock(flights.mutex);
        ++flights.count;
    }
    auto const landed = [] {
        auto& flights = in_flight();
        std::lock_guard lock(flights.mutex);
        --flights.count;
        flights.done.notify_all();
    };
    // A snapshot starts at most once per 30 seconds, so a thread of its own costs nothing worth pooling.
    auto started = process_threads::start(
        "dns-snapshot", [host = std::move(host), port = endpoint.port_or_default(), id = std::string(request_execution_id), landed]() mutable {
            run_corvenath_dns_snapshot(std::move(host), port, std::move(id));
            landed();
        });
    if (!started)
        landed();
}

bool wait_for_corvenath_dns_snapshots(std::chrono::milliseconds limit)
{
    auto& flights = in_flight();
    std::unique_lock lock(flights.mutex);
    return flights.done.wait_for(lock, limit, [&] { return flights.count == 0; });
}

} // namespace auth_corvenath
