// The installer download next to curl, against the fake release service on loopback, served by as many processes
// as the download opens connections (its --workers), as a real server answers parallel connections: one
// generated 200 MiB installer fetched by download_artifact_to_temp (the probe, the transfer, the MD5 check and
// the final sync included) into the bench work folder, in two rows:
//   download.ranges  the ranged path, its segments as the code plans them (six here);
//   download.single  a server that refuses ranges (no Accept-Ranges, every answer 200 and whole), so ours takes
//                    one stream.
// The peer of both is the fastest a shell does the same work: one streaming `curl | tee FILE | md5sum`, the file
// written and digested as its bytes arrive, then `sync FILE`.
// Both sides are warmed up first, then take turns (bench_report::take_pairs); the download cache is emptied before
// each of ours, so every one is a real transfer, and every digest is compared with the installer's. Prints the
// median times and the rows (curl's time over ours, target: at least 1.0) with their distance to the floor (one
// core's MD5, a file's write and fsync, loopback), then one ranged download checked by its size alone, which shows
// what the MD5 costs.
// Usage: bench_update_download [pairs]   (needs node, curl and md5sum on PATH)
#include "bench_floor.h"
#include "bench_report.h"
#include "support/fake_http_service.h"
#include "support/str_cat.h"
#include "updates/download_artifact.h"
#include "updates/download_ranges.h"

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
constexpr char const* PEER = "curl piped through tee to md5sum + sync";

std::string quoted(fs::path const& path) { return str_cat("'", path.string(), "'"); }

// Runs a shell command that ends by printing an MD5 digest (md5sum's line). The digest, or nothing on failure.
std::optional<std::string> run_for_digest(std::string const& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    char line[128] = {};
    bool const read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !read)
        return std::nullopt;
    std::string digest(line);
    return digest.substr(0, digest.find(' '));
}

// The peer of both rows: the file written and digested as curl streams it, then synced. The time, or 0 on failure
// or a wrong digest (a failed curl leaves a digest of fewer bytes).
double curl_streaming(std::string const& url, fs::path const& file, std::string const& md5)
{
    std::error_code ignored;
    fs::remove(file, ignored);
    auto const command = "curl -s -f '" + url + "' | tee " + quoted(file) + " | md5sum && sync " + quoted(file);
    auto const start = Clock::now();
    auto const digest = run_for_digest(command);
    auto const seconds = bench_report::seconds_since(start);
    return digest == md5 ? seconds : 0;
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
    auto const seconds = bench_report::seconds_since(start);
    if (!local) {
        std::fprintf(stderr, "download failed: %s\n", local.error().c_str());
        return 0;
    }
    return seconds;
}

// One row: a warm-up of both sides, then pairs as `pairs` asks, kept as rates (the inverse times), so a pair's ratio
// is curl's time over ours. False when a side failed.
template <typename Peer>
bool download_row(char const* id, char const* peer_name, std::string const& url, fs::path const& cache_root,
                  std::string const& md5, bench_report::PairPlan const& pairs, std::vector<bench_floor::Stage> const& floor, Peer peer)
{
    bench_report::PairedRounds kept;
    char const* failure = nullptr;
    bench_report::take_pairs(pairs, {&kept}, [&](int round) {
        double const theirs = peer();
        double const ours = kelvo_download(url, cache_root, md5);
        failure = theirs <= 0 ? "curl failed or its digest differs" : ours <= 0 ? "download failed" : nullptr;
        if (!failure)
            kept.add(round, 1 / ours, 1 / theirs);
        return !failure;
    });
    if (failure) {
        bench_report::missed(id, peer_name, bench_report::Better::Higher, 1.0, failure);
        return false;
    }
    std::printf("%s, 200 MiB, median of %zu pairs: download_artifact_to_temp %.3f s, %s %.3f s\n", id, kept.pairs(),
                1 / kept.our_median(), peer_name, 1 / kept.peer_median());
    bench_report::row(id, peer_name, kept, bench_report::Better::Higher, 1.0,
                      bench_floor::distance(1 / kept.our_median(), INSTALLER_BYTES, floor));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    auto const pairs = bench_report::plan_from_arguments(argc, argv);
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
    auto const plan = updates::plan_parallel_segments(INSTALLER_BYTES, updates::update_max_segments());
    auto service = test_support::FakeHttpService::start_fake("fake_release_service.mjs", test_support::FakeHttpService::Tls::Off,
                                                             "--workers=" + std::to_string(plan.size()));
    if (!service) {
        bench_report::missed("download.ranges", PEER, bench_report::Better::Higher, 1.0, "no fake release service");
        bench_report::missed("download.single", PEER, bench_report::Better::Higher, 1.0, "no fake release service");
        return finish(1);
    }
    auto const ranged_url = service->http_base() + "/installer/-/" + std::to_string(INSTALLER_BYTES) + "/bench.exe";
    auto const single_url =
        service->http_base() + "/installer/noAcceptRanges,ignoreRange/" + std::to_string(INSTALLER_BYTES) + "/single.exe";
    auto const curl_file = folder / "curl.exe";

    std::vector<bench_floor::Stage> const floor{bench_floor::md5_per_core(), bench_floor::disk_write_fsync(folder),
                                                bench_floor::loopback()};
    bench_floor::print(floor);
    // The installer's digest, from one whole fetch (which also has a worker make its bytes).
    std::string md5;
    if (auto const digest = run_for_digest("curl -s -f '" + ranged_url + "' | md5sum"); digest)
        md5 = *digest;
    std::printf("installer: %llu bytes in %zu ranges, md5 %s\n", static_cast<unsigned long long>(INSTALLER_BYTES), plan.size(),
                md5.c_str());
    bool const ranges_ok = !md5.empty() && download_row("download.ranges", PEER, ranged_url, cache_root, md5, pairs, floor,
                                                        [&] { return curl_streaming(ranged_url, curl_file, md5); });
    if (md5.empty())
        bench_report::missed("download.ranges", PEER, bench_report::Better::Higher, 1.0, "curl failed");
    bool const single_ok = !md5.empty() && download_row("download.single", PEER, single_url, cache_root, md5, pairs, floor,
                                                        [&] { return curl_streaming(single_url, curl_file, md5); });
    if (md5.empty())
        bench_report::missed("download.single", PEER, bench_report::Better::Higher, 1.0, "curl failed");
    // Another name, so the cache does not answer it.
    if (ranges_ok) {
        auto const sized = kelvo_download(ranged_url + "?size-only", cache_root, std::nullopt);
        if (sized > 0)
            std::printf("download.ranges, 200 MiB, size check only: %.3f s\n", sized);
    }
    return finish(ranges_ok && single_ok ? 0 : 1);
}
