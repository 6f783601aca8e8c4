// The installer download next to curl, against the fake release service on loopback: one generated 200 MiB
// installer fetched by download_artifact_to_temp (the parallel ranged path, the MD5 check included) and by
// `curl -o`. Prints both times and the ratio (target: at least 1.0 of curl), then the same download checked by
// its size alone, which shows what the MD5 pass costs.
// Usage: bench_update_download   (needs node and curl on PATH)
#include "support/fake_http_service.h"
#include "updates/download_artifact.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t INSTALLER_BYTES = 200ull * 1024 * 1024;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

} // namespace

int main()
{
    auto service = test_support::FakeHttpService::start_fake("fake_release_service.mjs", test_support::FakeHttpService::Tls::Off,
                                                             "--quiet");
    if (!service) {
        std::fprintf(stderr, "the fake release service did not start\n");
        return 1;
    }
    char pattern[] = "/tmp/kelvo-bench-update-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    fs::path const folder(pattern);
    ::setenv("TMPDIR", folder.c_str(), 1);
    auto const url = service->http_base() + "/installer/-/" + std::to_string(INSTALLER_BYTES) + "/bench.exe";

    // The fake makes the bytes on the first request; neither side should pay for that.
    auto const warm = "curl -s -o /dev/null -r 0-0 '" + url + "'";
    auto const curl = "curl -s -o '" + (folder / "curl.exe").string() + "' '" + url + "'";
    if (std::system(warm.c_str()) != 0)
        return 1;
    auto start = Clock::now();
    if (std::system(curl.c_str()) != 0)
        return 1;
    auto const curl_seconds = seconds_since(start);
    auto const md5 = updates::file_md5_hex(folder / "curl.exe");
    if (!md5)
        return 1;

    start = Clock::now();
    auto const local = updates::download_artifact_to_temp(url, *md5, INSTALLER_BYTES, false);
    auto const ours_seconds = seconds_since(start);
    // Another name, so the cache does not answer it.
    start = Clock::now();
    auto const sized = updates::download_artifact_to_temp(url + "?size-only", std::nullopt, INSTALLER_BYTES, false);
    auto const sized_seconds = seconds_since(start);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (!local || !sized) {
        std::fprintf(stderr, "download failed: %s\n", (!local ? local.error() : sized.error()).c_str());
        return 1;
    }
    std::printf("update download, 200 MiB: download_artifact_to_temp %.3f s, curl -o %.3f s, ratio %.2fx curl\n", ours_seconds,
                curl_seconds, curl_seconds / ours_seconds);
    std::printf("update download, 200 MiB, size check only: %.3f s, ratio %.2fx curl\n", sized_seconds, curl_seconds / sized_seconds);
    return 0;
}
