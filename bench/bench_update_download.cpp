// The installer download next to curl, against the fake release service on loopback: one generated 200 MiB
// installer fetched by download_artifact_to_temp (the parallel ranged path, the MD5 check and the final sync
// included) and by `curl -o` followed by `sync` of its file, both into the bench work folder. Both sides are
// warmed up first, then take nine turns; the download cache is emptied before each of ours, so every one is a
// real transfer. Prints the median times and the summary row `download` (curl's time over ours, target: at
// least 1.0), then one download checked by its size alone, which shows what the MD5 costs.
// Usage: bench_update_download   (needs node and curl on PATH)
#include "bench_report.h"
#include "support/fake_http_service.h"
#include "updates/download_artifact.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t INSTALLER_BYTES = 200ull * 1024 * 1024;
constexpr int ROUNDS = bench_report::PAIRS;
constexpr char const* PEER = "curl -o + sync";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The peer's run: the file written and synced, as ours is before it is renamed into place. 0 on failure.
double curl_download(std::string const& url, fs::path const& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
    auto const command = "curl -s -f -o '" + file.string() + "' '" + url + "' && sync '" + file.string() + "'";
    auto const start = Clock::now();
    if (std::system(command.c_str()) != 0)
        return 0;
    return seconds_since(start);
}

// Our run from an empty cache. 0 on failure.
double kelvo_download(std::string const& url, fs::path const& cache_root, std::optional<std::string_view> md5)
{
    std::error_code ignored;
    for (auto const& entry : fs::recursive_directory_iterator(cache_root, ignored)) {
        if (entry.is_regular_file(ignored))
            fs::remove(entry.path(), ignored);
    }
    auto const start = Clock::now();
    auto const local = updates::download_artifact_to_temp(url, md5, INSTALLER_BYTES, false);
    auto const seconds = seconds_since(start);
    if (!local) {
        std::fprintf(stderr, "download failed: %s\n", local.error().c_str());
        return 0;
    }
    return seconds;
}

} // namespace

int main()
{
    auto const folder = bench_report::work_folder("update_download");
    auto const cache_root = folder / "tmp";
    fs::create_directories(cache_root);
    ::setenv("TMPDIR", cache_root.c_str(), 1); // the download cache lives under it
    ::setenv("HOME", folder.c_str(), 1);       // the update log goes to a throw-away folder
    auto finish = [&](int code) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return code;
    };
    auto service = test_support::FakeHttpService::start_fake("fake_release_service.mjs",
                                                             test_support::FakeHttpService::Tls::Off, "--quiet");
    if (!service) {
        bench_report::missed("download", PEER, bench_report::Better::Higher, 1.0, "no fake release service");
        return finish(1);
    }
    auto const url = service->http_base() + "/installer/-/" + std::to_string(INSTALLER_BYTES) + "/bench.exe";
    auto const curl_file = folder / "curl.exe";

    // Warm-up: the fake makes its bytes on the first request, and each side's first run pays for its start.
    if (curl_download(url, curl_file) == 0) {
        bench_report::missed("download", PEER, bench_report::Better::Higher, 1.0, "curl failed");
        return finish(1);
    }
    auto const md5 = updates::file_md5_hex(curl_file);
    if (!md5 || kelvo_download(url, cache_root, *md5) == 0) {
        bench_report::missed("download", PEER, bench_report::Better::Higher, 1.0, "download failed");
        return finish(1);
    }
    // Kept as rates (the inverse times), so a pair's ratio is curl's time over ours.
    bench_report::PairedRounds kept;
    for (int round = 1; round <= ROUNDS; ++round) {
        double const theirs = curl_download(url, curl_file);
        double const ours = kelvo_download(url, cache_root, *md5);
        if (theirs <= 0 || ours <= 0) {
            bench_report::missed("download", PEER, bench_report::Better::Higher, 1.0, "a run failed");
            return finish(1);
        }
        kept.add(round, 1 / ours, 1 / theirs);
    }
    std::printf("update download, 200 MiB, median of %d pairs: download_artifact_to_temp %.3f s, curl -o + sync %.3f s\n",
                ROUNDS, 1 / kept.our_median(), 1 / kept.peer_median());
    bench_report::row("download", PEER, kept, bench_report::Better::Higher, 1.0);
    // Another name, so the cache does not answer it.
    auto const sized = kelvo_download(url + "?size-only", cache_root, std::nullopt);
    if (sized > 0)
        std::printf("update download, 200 MiB, size check only: %.3f s\n", sized);
    return finish(0);
}
