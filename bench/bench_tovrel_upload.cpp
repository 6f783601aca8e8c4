// The template chunk transfer next to curl, against the usage-service fake on loopback: a 256 MiB file made at
// run time goes up in 8 MiB chunks through corvenath_tovrel_template_chunk (each chunk read from the file, its
// SHA-256 in X-Chunk-SHA256 and its Content-Range), one at a time and then two in flight as the interface may
// send them, and the same file as one `curl -T` PUT to the same fake. Prints the rates and the ratio of the
// two-in-flight upload to curl (target: at least 0.9).
// Usage: bench_tovrel_upload   (needs node and curl on PATH)
#include "bench_report.h"
#include "auth/corvenath/tovrel_api/template_uploads.h"
#include "logging/log_batch_writer.h"
#include "support/fake_http_service.h"
#include "support/sha256.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t FILE_BYTES = 256ull * 1024 * 1024;
constexpr std::uint64_t CHUNK_BYTES = 8ull * 1024 * 1024;
constexpr std::size_t READ_PIECE = 256 * 1024;
constexpr int ROUNDS = 5;
constexpr char const* PEER = "curl -T";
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

// One chunk as the interface's upload loop sends it: read from the file in pieces, each hashed while it is
// still in the cache, straight into the buffer that goes out (never zero-filled first), then transferred.
bool send_chunk(std::string const& base, int fd, std::uint64_t offset)
{
    sha256::Sha256 digest;
    bool read_all = true;
    std::string bytes;
    bytes.resize_and_overwrite(CHUNK_BYTES, [&](char* data, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            auto const want = std::min(READ_PIECE, size - got);
            auto const n = ::pread(fd, data + got, want, static_cast<off_t>(offset + got));
            if (n <= 0) {
                read_all = false;
                return got;
            }
            digest.update(std::string_view(data + got, static_cast<std::size_t>(n)));
            got += static_cast<std::size_t>(n);
        }
        return size;
    });
    if (!read_all)
        return false;
    auto const range = "bytes " + std::to_string(offset) + "-" + std::to_string(offset + CHUNK_BYTES - 1) + "/" +
                       std::to_string(FILE_BYTES);
    auto sent = auth_corvenath::corvenath_tovrel_template_chunk(
        {.base = base, .token = "bench-token", .path = CHUNK_PATH, .bytes = std::move(bytes),
         .headers = auth_corvenath::ForwardedHeaders{{"Content-Range", range}, {"X-Chunk-SHA256", digest.finish_hex()}}},
        auth_corvenath::tovrel_allow_list_rules());
    if (!sent)
        std::fprintf(stderr, "bench_tovrel_upload: chunk at %llu failed: %s\n", static_cast<unsigned long long>(offset),
                     sent.error().c_str());
    return static_cast<bool>(sent);
}

// The chunks with `in_flight` of them on the way at once (each its own call, as the interface may send them).
double chunked_upload(std::string const& base, fs::path const& file, unsigned in_flight)
{
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    std::vector<std::thread> senders;
    for (unsigned i = 0; i < in_flight; ++i) {
        senders.emplace_back([&] {
            for (auto index = next++; index * CHUNK_BYTES < FILE_BYTES && !failed; index = next++) {
                if (!send_chunk(base, fd, index * CHUNK_BYTES))
                    failed = true;
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    ::close(fd);
    return failed ? 0 : mib_per_second(start);
}

double curl_upload(std::string const& base, fs::path const& file)
{
    auto start = Clock::now();
    auto command = "curl -s -o /dev/null -H 'Authorization: Bearer bench-token' -T '" + file.string() + "' '" + base +
                   CHUNK_PATH + "'";
    if (std::system(command.c_str()) != 0)
        return 0;
    return mib_per_second(start);
}

} // namespace

int main()
{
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
    (void)chunked_upload(base, file, 2);
    (void)curl_upload(base, file);
    std::vector<double> one_by_one;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < ROUNDS; ++round) {
        theirs.push_back(curl_upload(base, file));
        ours.push_back(chunked_upload(base, file, 2));
        one_by_one.push_back(chunked_upload(base, file, 1));
    }
    service.reset();
    if (std::ranges::find(theirs, 0.0) != theirs.end() || std::ranges::find(ours, 0.0) != ours.end()) {
        bench_report::missed("upload", PEER, bench_report::Better::Higher, 0.9, "a run failed");
        return finish(1);
    }
    std::printf("256 MiB in 8 MiB chunks, median of %d, one at a time: kelvo %.0f MiB/s\n", ROUNDS,
                bench_report::median(one_by_one));
    std::printf("256 MiB in 8 MiB chunks, median of %d, two in flight: kelvo %.0f MiB/s, curl -T %.0f MiB/s\n", ROUNDS,
                bench_report::median(ours), bench_report::median(theirs));
    bench_report::row("upload", PEER, bench_report::median(ours) / bench_report::median(theirs), bench_report::Better::Higher,
                      0.9);
    return finish(0);
}
