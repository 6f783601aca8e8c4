// Verification and extraction of a v2 template package against the shell's way to do the same work: for two
// generated packages (50 MiB in 500 text-like files; 5,000 small files), built untimed in the work folder,
//   - template_package_broker::verify_and_extract into a fresh staging folder (every file checked against the
//     manifest and the tree flushed to disk);
//   - `unzip -qq -d` into a fresh folder, `openssl dgst -sha256` of every file and `sync -f`, in the same folder.
// Both sides run in turn (bench_report::take_pairs, no warming round); each row is the median of its pairs' ratios
// (target: at most 1.5). The files and bytes each side leaves are compared.
// Each row ends with its distance to the floor of the extracted bytes (one core's SHA-256, a file's write and
// fsync).
// Usage: bench_package_verify [pairs]   (bench_report::take_pairs decides without it; the work folder is
// $KELVO_BENCH_DIR or the build folder)
#include "bench_package_fixture.h"
#include "bench_floor.h"
#include "bench_report.h"
#include "template_package_broker/package/package_verification.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace broker = template_package_broker;
using bench_report::Better;

constexpr double TARGET = 1.5;

double verify_once(fs::path const& archive, fs::path const& staging, bench_package::TreeCount& left)
{
    auto const start = std::chrono::steady_clock::now();
    auto const verified = broker::verify_and_extract(archive, staging, {},
        [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; });
    double const seconds = bench_report::seconds_since(start);
    if (!verified) {
        std::fprintf(stderr, "bench_package_verify: verification failed: %s\n", verified.error().c_str());
        return -1;
    }
    left = bench_package::count_tree(staging);
    if (left.files != verified->file_count + 1 || left.bytes != verified->extracted_bytes)
        return -1;
    return seconds;
}

// One row; "missed" with the reason when a side failed or the two trees differ.
void bench_shape(fs::path const& folder, bench_package::Shape const& shape, bench_report::PairPlan const& plan,
    std::vector<bench_floor::Stage> const& floor)
{
    std::string const id = std::string("verify.") + shape.id_suffix;
    fs::create_directories(folder);
    auto const archive = folder / "package.zip";
    if (!bench_package::make_package(folder, shape, archive)) {
        bench_report::missed(id, bench_package::UNPACK_PEER, Better::Lower, TARGET, "no package");
        return;
    }
    bench_report::PairedRounds kept;
    std::error_code ignored;
    char const* failure = nullptr;
    bench_report::take_pairs(plan, {&kept}, [&](int round) {
        bench_package::TreeCount our_tree;
        bench_package::settle_file_system(folder);
        double const mine = verify_once(archive, folder / "staging", our_tree);
        fs::remove_all(folder / "staging", ignored);
        bench_package::settle_file_system(folder);
        double const peer = bench_package::timed_command(bench_package::unpack_peer_command(archive, folder / "unzipped"));
        auto const peer_tree = bench_package::count_tree(folder / "unzipped");
        fs::remove_all(folder / "unzipped", ignored);
        failure = mine < 0 ? "verification failed"
            : peer < 0     ? "peer failed"
            : !(our_tree == peer_tree) ? "trees differ"
                                       : nullptr;
        kept.add(round, mine, peer);
        return !failure;
    });
    if (failure) {
        bench_report::missed(id, bench_package::UNPACK_PEER, Better::Lower, TARGET, failure);
        return;
    }
    double const our_median = kept.our_median();
    double const their_median = kept.peer_median();
    std::printf("%s: verify_and_extract %.3f s, peer %.3f s (medians of %zu pairs)\n", id.c_str(), our_median, their_median,
        kept.pairs());
    std::uint64_t const bytes = std::uint64_t{shape.bytes_per_file} * static_cast<std::uint64_t>(shape.files);
    bench_report::row(id, bench_package::UNPACK_PEER, kept, Better::Lower, TARGET, bench_floor::distance(our_median, bytes, floor));
}

} // namespace

int main(int argc, char** argv)
{
    // NB: No warming round: a pair takes seconds, against which a first run's own costs do not show, the package
    // is in the page cache from its build, and every round begins with the file system flushed.
    auto const plan = bench_report::plan_from_arguments(argc, argv, {.warm_ups = 0});
    auto const folder = bench_report::work_folder("verify");
    // The floor of the extracted bytes: one core's SHA-256, a file's write and fsync.
    std::vector<bench_floor::Stage> const floor{bench_floor::sha256_per_core(), bench_floor::disk_write_fsync(folder)};
    bench_floor::print(floor);
    // A side that fails gives its row "missed" with the reason; the other shape still runs.
    bench_shape(folder / "text", bench_package::TEXT_500, plan, floor);
    bench_shape(folder / "small", bench_package::SMALL_5000, plan, floor);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
