// The walk of a skill folder with its tree digest, as a skill the Gateway already holds is proven unchanged: a
// generated tree of 2,047 files (about 20 MiB) in nested folders, against the shell's nearest equivalent,
// `find -type f | sort | xargs openssl dgst -sha256`. The walk also checks every entry's kind and the limits and
// writes the sorted record list, so the target is a ratio of at most 1.3. The tree is made untimed in the work
// folder; both sides are warmed, then run in turn, and the row is the median of the pairs' ratios, with its
// distance to one core's SHA-256 of the tree's bytes.
// Usage: bench_skill_tree [pairs]   (bench_report::take_pairs decides without it; the work folder is
// $KELVO_BENCH_DIR or the build folder)
#include "bench_floor.h"
#include "bench_report.h"
#include "template_package_broker/skills/skill_tree.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace broker = template_package_broker;

constexpr double SKILL_BENCH_TARGET = 1.3;
constexpr char const* SKILL_BENCH_PEER = "find + sort + xargs openssl dgst -sha256";
constexpr int SKILL_BENCH_FILES = 2'047;
constexpr std::size_t SKILL_BENCH_FILE_BYTES = 10'240;

void skill_bench_tree(fs::path const& skill)
{
    for (int i = 0; i < SKILL_BENCH_FILES; ++i) {
        auto const folder = skill / ("part" + std::to_string(i % 16)) / ("group" + std::to_string(i % 7));
        fs::create_directories(folder);
        std::ofstream(folder / ("file" + std::to_string(i) + ".md"), std::ios::binary)
            << std::string(SKILL_BENCH_FILE_BYTES, static_cast<char>('a' + i % 26));
    }
}

double skill_bench_seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Negative when the walk did not end as it must.
double skill_bench_walk(fs::path const& skill)
{
    auto const start = std::chrono::steady_clock::now();
    // A digest that cannot match: the whole tree is walked and hashed before the comparison fails.
    auto const walked = broker::validate_native_skill_tree_preserving(skill, "sha256:" + std::string(64, '0'));
    double const seconds = skill_bench_seconds(start);
    if (walked || walked.error() != "template.package.digest_mismatch") {
        std::fprintf(stderr, "bench_skill_tree: unexpected outcome %s\n", walked ? "ok" : walked.error().c_str());
        return -1;
    }
    return seconds;
}

// Negative when the pipeline failed or did not hash every file.
double skill_bench_shell(fs::path const& skill)
{
    auto const command = "cd '" + skill.string()
        + "' && test \"$(find . -type f | LC_ALL=C sort | xargs openssl dgst -sha256 | wc -l)\" -eq "
        + std::to_string(SKILL_BENCH_FILES);
    auto const start = std::chrono::steady_clock::now();
    int const status = std::system(command.c_str());
    double const seconds = skill_bench_seconds(start);
    return status == 0 ? seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    auto const plan = bench_report::plan_from_arguments(argc, argv);
    auto const folder = bench_report::work_folder("skill");
    auto const skill = folder / "dep_skill_bench";
    skill_bench_tree(skill);
    auto const sha256 = bench_floor::sha256_per_core();
    bench_floor::print({sha256});
    bench_report::PairedRounds kept;
    bool failed = false;
    bench_report::take_pairs(plan, {&kept}, [&](int round) {
        double const mine = skill_bench_walk(skill);
        double const peer = skill_bench_shell(skill);
        failed = mine < 0 || peer < 0;
        kept.add(round, mine, peer);
        return !failed;
    });
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (failed) {
        bench_report::missed("skill_digest", SKILL_BENCH_PEER, bench_report::Better::Lower, SKILL_BENCH_TARGET,
            "a side failed");
        return 0;
    }
    double const our_median = kept.our_median();
    double const their_median = kept.peer_median();
    std::printf("skill tree walk with digest (%d files, %.1f MiB): %.3f s, peer %.3f s (medians of %zu pairs)\n",
        SKILL_BENCH_FILES, SKILL_BENCH_FILES * SKILL_BENCH_FILE_BYTES / 1048576.0, our_median, their_median, kept.pairs());
    std::uint64_t const bytes = std::uint64_t{SKILL_BENCH_FILES} * SKILL_BENCH_FILE_BYTES;
    bench_report::row("skill_digest", SKILL_BENCH_PEER, kept, bench_report::Better::Lower, SKILL_BENCH_TARGET,
        bench_floor::distance(our_median, bytes, {sha256}));
    return 0;
}
