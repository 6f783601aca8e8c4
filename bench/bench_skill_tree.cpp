// The walk of a skill folder with its tree digest, as a skill the Gateway already holds is proven unchanged: a
// generated tree of 2,047 files (about 20 MiB) in nested folders, against the shell's nearest equivalent,
// `find -type f | sort | xargs sha256sum`. The walk also checks every entry's kind and the limits and writes the
// sorted record list, so the target is a ratio of at most 1.3. The tree is made untimed, in tmpfs when there is
// one; each side runs once after a warm-up pass.
// Usage: bench_skill_tree [folder]   (default /dev/shm, else the temporary folder)
#include "template_package_broker/skill_tree.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace broker = template_package_broker;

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

double skill_bench_walk(fs::path const& skill)
{
    auto const start = std::chrono::steady_clock::now();
    // A digest that cannot match: the whole tree is walked and hashed before the comparison fails.
    auto const walked = broker::validate_native_skill_tree_preserving(skill, "sha256:" + std::string(64, '0'));
    double const seconds = skill_bench_seconds(start);
    if (walked || walked.error() != "template.package.digest_mismatch")
        std::fprintf(stderr, "bench_skill_tree: unexpected outcome %s\n", walked ? "ok" : walked.error().c_str());
    return seconds;
}

double skill_bench_shell(fs::path const& skill)
{
    auto const command = "cd '" + skill.string() + "' && find . -type f | LC_ALL=C sort | xargs sha256sum > /dev/null";
    auto const start = std::chrono::steady_clock::now();
    int const status = std::system(command.c_str());
    double const seconds = skill_bench_seconds(start);
    if (status != 0)
        std::fprintf(stderr, "bench_skill_tree: the shell pipeline failed (%d)\n", status);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
    if (!fs::is_directory(base))
        base = fs::temp_directory_path();
    auto const folder = base / ("kelvo-bench-skill-" + std::to_string(::getpid()));
    auto const skill = folder / "dep_skill_bench";
    skill_bench_tree(skill);
    (void)skill_bench_walk(skill);
    (void)skill_bench_shell(skill);
    double const ours = skill_bench_walk(skill);
    double const theirs = skill_bench_shell(skill);
    std::printf("skill tree walk with digest (%d files, %.1f MiB): %.3f s\n", SKILL_BENCH_FILES,
        SKILL_BENCH_FILES * SKILL_BENCH_FILE_BYTES / 1048576.0, ours);
    std::printf("find | sort | xargs sha256sum: %.3f s\n", theirs);
    std::printf("ratio: %.2fx (target <= 1.3x)\n", ours / theirs);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
