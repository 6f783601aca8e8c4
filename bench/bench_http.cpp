// The identity-service transport next to curl, against one loopback Node server (the fake HTTP service):
//   - small GETs: requests per second of send_corvenath_request + read_corvenath_response_text on one pooled
//     client, network records written, next to one curl process fetching the same URLs over one kept-alive
//     connection (a -K list);
//   - a 100 MiB body through the layer's streaming read, next to curl -o /dev/null.
// Prints both and the ratios (target: at least 0.9 of curl for each).
// Usage: bench_http [small-count]   (5000 by default; needs node and curl on PATH)
#include "auth/corvenath/http_transport.h"
#include "logging/log_batch_writer.h"
#include "support/fake_http_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t BIG_BYTES = 100ull * 1024 * 1024;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
        if (!sent || !auth_corvenath::read_corvenath_response_text(std::move(*sent), "Corvenath bench request"))
            return 0;
    }
    return count / seconds_since(start);
}

double curl_small(std::string const& base, int count, fs::path const& folder)
{
    auto list = folder / "urls.txt";
    {
        std::ofstream out(list);
        for (int i = 0; i < count; ++i)
            out << "url = \"" << base << "/small\"\noutput = \"/dev/null\"\n";
    }
    auto start = Clock::now();
    auto command = "curl -s -K '" + list.string() + "'";
    if (std::system(command.c_str()) != 0)
        return 0;
    return count / seconds_since(start);
}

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
    if (!sent)
        return 0;
    std::uint64_t seen = 0;
    auto read = sent->response.read_body_to([&seen](std::string_view piece) -> std::expected<void, std::string> {
        seen += piece.size();
        return {};
    });
    if (!read || seen != BIG_BYTES)
        return 0;
    return static_cast<double>(BIG_BYTES) / (1024 * 1024) / seconds_since(start);
}

double curl_big(std::string const& base)
{
    auto start = Clock::now();
    auto command = "curl -s -o /dev/null '" + base + "/big'";
    if (std::system(command.c_str()) != 0)
        return 0;
    return static_cast<double>(BIG_BYTES) / (1024 * 1024) / seconds_since(start);
}

} // namespace

int main(int argc, char** argv)
{
    int const count = argc > 1 ? std::atoi(argv[1]) : 5000;
    auto folder = fs::temp_directory_path() / ("kelvo-bench-http-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    ::setenv("HOME", folder.c_str(), 1); // the network records go to a throw-away log folder
    auto service = test_support::FakeHttpService::start(test_support::FakeHttpService::Tls::Off, "--quiet");
    if (!service) {
        std::fprintf(stderr, "bench_http: the fake HTTP service did not start (is node on PATH?)\n");
        return 1;
    }
    service->script("GET", "/small", nlohmann::json::array({{{"body", "{\"ok\":true}"}, {"repeat", true}}}));
    service->script("GET", "/big", nlohmann::json::array({{{"bodyRepeat", {{"text", std::string(1024, 'x')}, {"count", BIG_BYTES / 1024}}}, {"repeat", true}}}));
    auto const base = service->http_base();

    (void)layer_small(base, 100); // warm both sides up
    double const ours_small = layer_small(base, count);
    double const curl_small_rate = curl_small(base, count, folder);
    double const ours_big = layer_big(base);
    double const curl_big_rate = curl_big(base);
    std::printf("small GETs (%d): kelvo %.0f req/s, curl %.0f req/s, ratio %.2f\n", count, ours_small, curl_small_rate,
                curl_small_rate > 0 ? ours_small / curl_small_rate : 0.0);
    std::printf("100 MiB body: kelvo %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", ours_big, curl_big_rate,
                curl_big_rate > 0 ? ours_big / curl_big_rate : 0.0);
    logging::shutdown_logging();
    service.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return ours_small > 0 && ours_big > 0 ? 0 : 1;
}
