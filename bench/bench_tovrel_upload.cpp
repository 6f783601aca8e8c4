// The template chunk transfer next to curl, against the usage-service fake on loopback: a 256 MiB file made at
// run time, held as a prepared publish package, goes up in 8 MiB chunks through the interface's own command
// path, corvenath_tovrel_template_package_chunk (each chunk read from the package, its SHA-256 in X-Chunk-SHA256
// and its Content-Range), one at a time and then two in flight as the interface may send them. The peer does the
// same work as fast as a shell can: `openssl dgst -sha256` of the file side by side with the file as one `curl -T`
// PUT to the same fake (`openssl dgst & curl -T; wait`); curl's own rate is printed beside it. Every answer is
// checked: each chunk's reply counts its bytes, the digest's length, curl's status and upload size are read back.
// Both sides are warmed, then run in turn (bench_report::take_pairs); prints the median rates and the median of
// the pairs' ratios of the two-in-flight upload to the peer (target: at least 0.9), and its distance to the floor
// (one core's SHA-256, loopback).
// Usage: bench_tovrel_upload [pairs]   (needs node, openssl and curl on PATH)
#include "bench_floor.h"
#include "bench_report.h"
#include "auth/corvenath/tovrel_api/request_rules.h"
#include "auth/corvenath/tovrel_api/template_package_chunk.h"
#include "logging/log_batch_writer.h"
#include "support/fake_http_service.h"
#include "template_package_broker/foundation/broker_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t FILE_BYTES = 256ull * 1024 * 1024;
constexpr std::uint64_t CHUNK_BYTES = 8ull * 1024 * 1024;
constexpr char const* PEER = "openssl dgst -sha256 & curl -T; wait";
constexpr char const* CHUNK_PATH = "/api/tovrel/templates/bench-template/chunks";

double mib_per_second(Clock::time_point start)
{
    return static_cast<double>(FILE_BYTES) / (1024 * 1024) / std::chrono::duration<double>(Clock::now() - start).count();
}

bool write_bench_file(fs::path const& path)
{
    std::ofstream out(path, std::ios::binary);
    std::string block(1024 * 1024, '\0');
    for (std::uint64_t written = 0; written < FILE_BYTES; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((written / block.size() * 31 + i * 7) & 0xff);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

constexpr char const* UPLOAD_REF = "publish_0123456789abcdef0123456789abcdef";

// The file as the preparation leaves a package: registered under its upload reference, read back chunk by chunk.
void prepare_package(template_package_broker::TemplatePackageBrokerState& broker, fs::path const& file)
{
    (void)broker.prepared_uploads.with_locked([&](auto& uploads) {
        uploads[UPLOAD_REF] = template_package_broker::PreparedPublishPackage{
            .archive_path = file,
            .upload = {.upload_ref = UPLOAD_REF, .file_name = "package.zip", .size_bytes = FILE_BYTES},
            .expires_at_ms = std::numeric_limits<std::uint64_t>::max()};
        return true;
    });
}

// One chunk as the interface's upload loop sends it; false unless the service counted all of its bytes.
bool send_chunk(template_package_broker::TemplatePackageBrokerState& broker, std::string const& base, std::uint64_t offset)
{
    auto const range = "bytes " + std::to_string(offset) + "-" + std::to_string(offset + CHUNK_BYTES - 1) + "/" +
                       std::to_string(FILE_BYTES);
    auth_corvenath::TemplatePackageChunk chunk{
        .upload = {.base = base, .token = "bench-token", .path = CHUNK_PATH,
                   .headers = auth_corvenath::ForwardedHeaders{{"Content-Range", range}}},
        .upload_ref = UPLOAD_REF,
        .offset = offset,
        .length = CHUNK_BYTES};
    auto sent = auth_corvenath::corvenath_tovrel_template_package_chunk(broker, std::move(chunk),
                                                                        auth_corvenath::tovrel_allow_list_rules());
    if (!sent) {
        std::fprintf(stderr, "bench_tovrel_upload: chunk at %llu failed: %s\n", static_cast<unsigned long long>(offset),
                     sent.error().c_str());
        return false;
    }
    auto const received = sent->find("received");
    return received != sent->end() && received->is_number_unsigned() && received->get<std::uint64_t>() == CHUNK_BYTES;
}

// The chunks with `in_flight` of them on the way at once (each its own call, as the interface may send them).
double chunked_upload(template_package_broker::TemplatePackageBrokerState& broker, std::string const& base,
                      unsigned in_flight)
{
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    std::vector<std::thread> senders;
    for (unsigned i = 0; i < in_flight; ++i) {
        senders.emplace_back([&] {
            for (auto index = next++; index * CHUNK_BYTES < FILE_BYTES && !failed; index = next++) {
                if (!send_chunk(broker, base, index * CHUNK_BYTES))
                    failed = true;
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    return failed ? 0 : mib_per_second(start);
}

struct PeerRates {
    double with_digest = 0; // the peer's rate: the digest and the PUT side by side, until both have ended
    double curl_alone = 0;
};

// The peer's run; zero rates unless the digest was whole, curl saw a 2xx and sent the whole file. The shell
// prints the digest's line and then curl's (status, size, its own seconds) and ends with openssl's status or,
// when openssl ended well, curl's.
PeerRates peer_upload(std::string const& base, fs::path const& file)
{
    auto const command = "openssl dgst -sha256 -r '" + file.string() + "' > '" + file.string() + ".sha256' & " +
                         "curl -s -f -o /dev/null -w '%{http_code} %{size_upload} %{time_total}\\n' -H 'Authorization: Bearer "
                         "bench-token' -T '" + file.string() + "' '" + base + CHUNK_PATH + "'; sent=$?; wait $! && cat '" +
                         file.string() + ".sha256' && exit $sent";
    auto start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    int status = 0;
    unsigned long long sent = 0;
    double curl_seconds = 0;
    char digest[65] = {};
    bool const read = std::fscanf(pipe, "%d %llu %lf %64[0-9a-f]", &status, &sent, &curl_seconds, digest) == 4;
    bool const ok = ::pclose(pipe) == 0 && read && status / 100 == 2 && sent == FILE_BYTES && std::strlen(digest) == 64;
    if (!ok)
        return {};
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const mib = static_cast<double>(FILE_BYTES) / (1024 * 1024);
    return {.with_digest = mib / seconds, .curl_alone = curl_seconds > 0 ? mib / curl_seconds : 0};
}

} // namespace

int main(int argc, char** argv)
{
    auto const plan = bench_report::plan_from_arguments(argc, argv);
    auto const folder = bench_report::work_folder("tovrel_upload");
    ::setenv("HOME", folder.c_str(), 1); // the network records go to a throw-away log folder
    auto finish = [&](int code) {
        logging::shutdown_logging();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return code;
    };
    auto const file = folder / "package.bin";
    if (!write_bench_file(file)) {
        bench_report::missed("upload", PEER, bench_report::Better::Higher, 0.9, "could not write the file");
        return finish(1);
    }
    // Quiet: the fake keeps no request bodies, so the uploads cost it no memory.
    auto service = test_support::FakeHttpService::start_fake("fake_marketplace.mjs",
                                                             test_support::FakeHttpService::Tls::Off, "--quiet");
    if (!service) {
        bench_report::missed("upload", PEER, bench_report::Better::Higher, 0.9, "no usage-service fake");
        return finish(1);
    }
    auto const base = service->http_base();
    auto const sha256 = bench_floor::sha256_per_core();
    auto const loopback = bench_floor::loopback();
    bench_floor::print({sha256, loopback});
    template_package_broker::TemplatePackageBrokerState broker;
    prepare_package(broker, file);
    bench_report::PairedRounds ours;
    bench_report::PairedRounds one_by_one;
    bench_report::PairedRounds against_curl_alone;
    char const* failure = nullptr;
    bench_report::take_pairs(plan, {&ours}, [&](int round) {
        auto const theirs = peer_upload(base, file);
        double const mine = chunked_upload(broker, base, 2);
        double const single = chunked_upload(broker, base, 1);
        failure = theirs.with_digest <= 0 ? "a peer run failed"
                  : mine <= 0 || single <= 0 ? "a kelvo run failed"
                                             : nullptr;
        ours.add(round, mine, theirs.with_digest);
        one_by_one.add(round, single, theirs.with_digest);
        against_curl_alone.add(round, mine, theirs.curl_alone);
        return !failure;
    });
    if (failure) {
        service.reset();
        bench_report::missed("upload", PEER, bench_report::Better::Higher, 0.9, failure);
        return finish(1);
    }
    service.reset();
    std::printf("256 MiB in 8 MiB chunks, median of %zu, one at a time: kelvo %.0f MiB/s\n", one_by_one.pairs(),
                one_by_one.our_median());
    std::printf("256 MiB in 8 MiB chunks, median of %zu, two in flight: kelvo %.0f MiB/s, openssl dgst & curl -T "
                "%.0f MiB/s\n",
                ours.pairs(), ours.our_median(), ours.peer_median());
    std::printf("curl -T alone, hashing nothing: %.0f MiB/s (kelvo at %.2fx of it)\n", against_curl_alone.peer_median(),
                against_curl_alone.ratio());
    double const our_seconds = static_cast<double>(FILE_BYTES) / (1024 * 1024) / ours.our_median();
    bench_report::row("upload", PEER, ours, bench_report::Better::Higher, 0.9,
                      bench_floor::distance(our_seconds, FILE_BYTES, {sha256, loopback}));
    return finish(0);
}
