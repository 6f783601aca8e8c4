// Building a v2 template package against Info-ZIP doing the deflate work alone: a generated template of 50 MiB in
// 500 text-like files (row `build`), and one of about 50 MiB in 15 files of 3.4 MiB, as a template with large
// attachments holds (row `build.large_files`), each written untimed in the work folder, then
//   - template_package_broker::build_v2_archive of the whole template (copy, digests, manifest, archive at level 6,
//     and the archive's verification into a flushed folder);
//   - `zip -X -r -q -6` of the template folder.
// Both sides run in turn (bench_report::take_pairs, no warming round); the row is the median of the pairs' ratios
// (target: at most 1.1; for the large files, whose deflation is most of the work, at most 0.7). The package must
// list every file of the template. Beside each row, its distance to the floor: one core's deflate of the
// template's text, one core's SHA-256, a file's write and fsync (a side that spreads its deflate over cores may go
// below 1x).
// Usage: bench_package_build [pairs]   (bench_report::take_pairs decides without it; the work folder is
// $KELVO_BENCH_DIR or the build folder)
#include "bench_floor.h"
#include "bench_package_fixture.h"
#include "bench_report.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench_report::Better;

constexpr char const* PEER = "zip -X -r -6";

// One row: the template of `shape` built by both sides in turn.
void bench_shape(fs::path const& folder, bench_package::Shape const& shape, char const* id, double target,
    bench_report::PairPlan const& plan, std::vector<bench_floor::Stage> const& floor)
{
    auto const source = folder / "source";
    if (!bench_package::write_template(source, shape)) {
        bench_report::missed(id, PEER, Better::Lower, target, "no template");
        return;
    }
    auto const total = bench_package::count_tree(source);
    // The template just written is flushed before the first pair, so neither side's first run meets its write-back.
    bench_package::settle_file_system(folder);
    bench_report::PairedRounds kept;
    std::error_code ignored;
    std::string failure;
    bench_report::take_pairs(plan, {&kept}, [&](int round) {
        auto const start = std::chrono::steady_clock::now();
        auto const built = bench_package::build(source, folder / "ours.zip", folder / "work");
        double const mine = bench_report::seconds_since(start);
        fs::remove_all(folder / "work", ignored);
        fs::remove(folder / "ours.zip", ignored);
        double const peer = bench_package::timed_command(
            "cd " + bench_package::quoted(source) + " && zip -X -r -q -6 " + bench_package::quoted(folder / "theirs.zip") + " .");
        std::uintmax_t const peer_bytes = fs::file_size(folder / "theirs.zip", ignored);
        fs::remove(folder / "theirs.zip", ignored);
        if (!built)
            failure = "build failed: " + built.error();
        else if (built->file_count < total.files || built->extracted_bytes < total.bytes)
            failure = "package differs from the template";
        else if (peer < 0 || peer_bytes == 0)
            failure = "peer failed";
        kept.add(round, mine, peer);
        return failure.empty();
    });
    fs::remove_all(folder, ignored);
    if (!failure.empty()) {
        bench_report::missed(id, PEER, Better::Lower, target, failure);
        return;
    }
    std::printf("%s: build_v2_archive %.3f s, zip %.3f s (medians of %zu pairs)\n", id, kept.our_median(),
        kept.peer_median(), kept.pairs());
    bench_report::row(id, PEER, kept, Better::Lower, target, bench_floor::distance(kept.our_median(), total.bytes, floor));
}

} // namespace

int main(int argc, char** argv)
{
    // NB: No warming round: a pair takes seconds, against which the first run's own costs (the programs loaded, a
    // thread pool made) do not show, and the template's files are in the page cache from the start.
    auto const plan = bench_report::plan_from_arguments(argc, argv, {.warm_ups = 0});
    auto const folder = bench_report::work_folder("build");
    std::string text;
    bench_package::TextStream(1).fill(text, 16u << 20);
    std::vector<bench_floor::Stage> const floor{bench_floor::deflate_per_core(text), bench_floor::sha256_per_core(),
        bench_floor::disk_write_fsync(folder)};
    bench_floor::print(floor);
    bench_shape(folder / "text", bench_package::TEXT_500, "build", 1.1, plan, floor);
    bench_shape(folder / "large", bench_package::LARGE_FILES, "build.large_files", 0.7, plan, floor);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
