// The identity-service transport next to curl, against one loopback Node server (the fake HTTP service):
//   - small GETs: requests per second of send_corvenath_request + read_corvenath_response_text on one pooled
//     client, network records written, next to one curl process fetching the same URLs over one kept-alive
//     connection (a -K list), timed from its start to its end as the layer's batch is (curl's start-up, its
//     reading of the list and its writes count, as the layer's client set-up and records do);
//   - a 100 MiB body through the layer's streaming read, next to `curl -o /dev/null`, its rate from curl's own
//     time_total (curl's start-up is not counted).
// Every answer's status and length are checked on both sides. Both sides are warmed for three rounds, then run in
// turn (bench_report::take_pairs), the one that goes first changing every round; each row is the median of the
// pairs' rate ratios (target: at least 0.9 of curl for each); the 100 MiB body's row ends with its distance to
// loopback TCP's floor.
// Usage: bench_http [small-count]   (2000 by default; needs node and curl on PATH)
#include "auth/corvenath/http_transport.h"
#include "bench_floor.h"
#include "bench_report.h"
#include "logging/log_batch_writer.h"
#include "support/fake_http_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t BIG_BYTES = 100ull * 1024 * 1024;
constexpr std::string_view SMALL_BODY = "{\"ok\":true}";
// The fake service is a Node program: its request path gets faster for the first several thousand requests, as
// the JIT compiles it. Rounds are kept only once it has.
constexpr int WARM_UP_ROUNDS = 3;
constexpr double TARGET = 0.9;

// Requests per second; 0 when any answer was wrong.
double layer_small(std::string const& base, int count)
{
    auto client = auth_corvenath::corvenath_http_client(std::chrono::seconds(12));
    if (!client)
        return 0;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto endpoint = auth_corvenath::corvenath_endpoint(base, "/small");
        net::HttpRequest request;
        request.url = endpoint->to_string();
        auto sent = auth_corvenath::send_corvenath_request(*client, std::move(request), std::chrono::seconds(12), *endpoint,
                                                           "bench", std::nullopt, true);
        if (!sent || sent->response.status() != 200)
            return 0;
        auto text = auth_corvenath::read_corvenath_response_text(std::move(*sent), "Corvenath bench request");
        if (!text || *text != SMALL_BODY)
            return 0;
    }
    return count / bench_report::seconds_since(start);
}

// Runs curl and sums its "status size time_total" lines; false when a status or size is not the expected one.
bool curl_times(std::string const& command, int transfers, std::uint64_t size, double& total)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return false;
    total = 0;
    int seen = 0;
    bool wrong = false;
    int status = 0;
    unsigned long long got = 0;
    double seconds = 0;
    while (std::fscanf(pipe, "%d %llu %lf", &status, &got, &seconds) == 3) {
        wrong = wrong || status != 200 || got != size;
        ++seen;
        total += seconds;
    }
    return ::pclose(pipe) == 0 && !wrong && seen == transfers;
}

constexpr char const* CURL_WRITE_OUT = " -w '%{http_code} %{size_download} %{time_total}\\n'";

double curl_small(std::string const& base, int count, fs::path const& folder)
{
    auto list = folder / "urls.txt";
    {
        std::ofstream out(list);
        for (int i = 0; i < count; ++i)
            out << "url = \"" << base << "/small\"\noutput = \"/dev/null\"\n";
    }
    double ignored = 0;
    auto const start = Clock::now();
    if (!curl_times("curl -s -K '" + list.string() + "'" + CURL_WRITE_OUT, count, SMALL_BODY.size(), ignored))
        return 0;
    return count / bench_report::seconds_since(start);
}

// MiB per second; 0 when the answer was wrong.
double layer_big(std::string const& base)
{
    auto client = auth_corvenath::corvenath_http_client(std::chrono::seconds(300));
    if (!client)
        return 0;
    auto endpoint = auth_corvenath::corvenath_endpoint(base, "/big");
    net::HttpRequest request;
    request.url = endpoint->to_string();
    auto start = Clock::now();
    auto sent = auth_corvenath::send_corvenath_request(*client, std::move(request), std::chrono::seconds(300), *endpoint,
                                                       "bench", std::nullopt, false);
    if (!sent || sent->response.status() != 200)
        return 0;
    std::uint64_t seen = 0;
    auto read = sent->response.read_body_to([&seen](std::string_view piece) -> std::expected<void, std::string> {
        seen += piece.size();
        return {};
    });
    if (!read || seen != BIG_BYTES)
        return 0;
    return static_cast<double>(BIG_BYTES) / (1024 * 1024) / bench_report::seconds_since(start);
}

double curl_big(std::string const& base)
{
    double total = 0;
    if (!curl_times("curl -s -o /dev/null '" + base + "/big'" + CURL_WRITE_OUT, 1, BIG_BYTES, total) || total <= 0)
        return 0;
    return static_cast<double>(BIG_BYTES) / (1024 * 1024) / total;
}

// Warms both sides, then runs them in turn, each going first in every other round so that neither is always
// the one that meets a server warmed further by the other; the row of the median rates, or "missed" when an
// answer was wrong. A row given `floor` stages moves `floor_bytes` at its rate in MiB/s.
template <class Ours, class Theirs>
void rate_row(char const* id, char const* peer, Ours ours, Theirs theirs, std::vector<bench_floor::Stage> const& floor = {},
    std::uint64_t floor_bytes = 0)
{
    bench_report::PairedRounds kept;
    char const* failure = nullptr;
    bench_report::take_pairs({.warm_ups = WARM_UP_ROUNDS}, {&kept}, [&](int round) {
        bool const ours_first = round % 2 == 0;
        double const first = ours_first ? ours() : theirs();
        double const second = ours_first ? theirs() : ours();
        double const mine = ours_first ? first : second;
        double const other = ours_first ? second : first;
        failure = mine <= 0 ? "a kelvo answer was wrong" : other <= 0 ? "a curl answer was wrong" : nullptr;
        kept.add(round, mine, other);
        return !failure;
    });
    if (failure) {
        bench_report::missed(id, peer, bench_report::Better::Higher, TARGET, failure);
        return;
    }
    std::printf("%s: kelvo %.0f, curl %.0f (median rates of %zu pairs)\n", id, kept.our_median(), kept.peer_median(),
        kept.pairs());
    double const our_seconds = static_cast<double>(floor_bytes) / (1024 * 1024) / kept.our_median();
    bench_report::row(id, peer, kept, bench_report::Better::Higher, TARGET,
        bench_floor::distance(our_seconds, floor_bytes, floor));
}

} // namespace

int main(int argc, char** argv)
{
    int const count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    auto folder = bench_report::work_folder("http");
    ::setenv("HOME", folder.c_str(), 1); // the network records go to a throw-away log folder
    auto service = test_support::FakeHttpService::start(test_support::FakeHttpService::Tls::Off, "--quiet");
    if (!service) {
        for (auto const* id : { "http.small", "http.100mib" })
            bench_report::missed(id, "curl", bench_report::Better::Higher, TARGET, "the fake HTTP service did not start");
        return 0;
    }
    service->script("GET", "/small", nlohmann::json::array({{{"body", std::string(SMALL_BODY)}, {"repeat", true}}}));
    service->script("GET", "/big", nlohmann::json::array({{{"bodyRepeat", {{"text", std::string(1024, 'x')}, {"count", BIG_BYTES / 1024}}}, {"repeat", true}}}));
    auto const base = service->http_base();

    rate_row("http.small", "curl -K (one connection), whole process", [&] { return layer_small(base, count); },
        [&] { return curl_small(base, count, folder); });
    auto const loopback = bench_floor::loopback();
    bench_floor::print({loopback});
    rate_row("http.100mib", "curl -o /dev/null, time_total", [&] { return layer_big(base); }, [&] { return curl_big(base); },
        {loopback}, BIG_BYTES);
    logging::shutdown_logging();
    service.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
