// Building a v2 template package against Info-ZIP doing the same deflate work: a template tree of 2,000 files,
// about 100 MiB of text (word salad, hexadecimal noise and numbered lines, none deflating past 100:1), is made at
// run time in tmpfs, then in one run:
//   - template_package_broker::build_v2_archive of the whole template (copy, digests, manifest, archive,
//     verification), reported for information;
//   - template_package_broker::write_package_zip of the built package folder alone;
//   - `zip -X -r -q -6` of the same package folder.
// Prints the times and the ratio write_package_zip / zip (target: at most 1.1).
// Usage: bench_package_build [folder]   (default /dev/shm, else the temporary folder)
#include "template_package_broker/package_builder.h"
#include "template_package_broker/package_zip.h"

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

constexpr int FILES = 2000;
constexpr std::size_t FILE_BYTES = 52'000;

class BenchText {
public:
    explicit BenchText(std::uint64_t seed) : m_state(seed | 1) {}
    std::uint64_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    std::string make(int kind, std::size_t size)
    {
        static constexpr char const* WORDS[] = { "template ", "package ", "skill ", "connector ", "digest ", "folder ",
            "manifest ", "extract ", "verify ", "stage ", "limit ", "entry ", "archive ", "\n", "0123 ", "zz " };
        std::string out;
        out.reserve(size + 64);
        for (std::uint64_t line = 0; out.size() < size; ++line) {
            auto const value = next();
            if (kind == 0) {
                out += WORDS[value & 15];
            } else if (kind == 1) {
                static constexpr char HEX[] = "0123456789abcdef";
                for (int i = 0; i < 16; ++i)
                    out.push_back(HEX[(value >> (i * 4)) & 15]);
                out.push_back('\n');
            } else {
                out += "step " + std::to_string(line) + ": check the " + WORDS[value & 7] + "again\n";
            }
        }
        out.resize(size);
        return out;
    }

private:
    std::uint64_t m_state;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void make_template(fs::path const& dir)
{
    fs::create_directories(dir / "attachments");
    std::ofstream(dir / "TEMPLATE.md") << "# Bench\n\nA generated template.\n";
    BenchText text(42);
    for (int n = 0; n < FILES - 1; ++n) {
        auto const folder = dir / "attachments" / ("part-" + std::to_string(n % 40));
        fs::create_directories(folder);
        std::ofstream(folder / ("file-" + std::to_string(n) + ".txt"), std::ios::binary) << text.make(n % 3, FILE_BYTES);
    }
}

} // namespace

int main(int argc, char** argv)
{
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
    if (!fs::is_directory(base))
        base = fs::temp_directory_path();
    auto const root = base / ("kelvo-bench-build-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto const template_dir = root / "templates" / "bench";
    make_template(template_dir);
    auto const work = root / "work";

    auto const build_start = std::chrono::steady_clock::now();
    auto const built = broker::build_v2_archive(template_dir, root / "package.zip", work, 1'700'000'000'000,
        std::string("bench"), std::string("bench"), nullptr,
        [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; });
    double const build_seconds = seconds_since(build_start);
    if (!built) {
        std::fprintf(stderr, "build_v2_archive failed: %s\n", built.error().c_str());
        fs::remove_all(root);
        return 1;
    }

    auto const package = work / "package";
    auto const write_start = std::chrono::steady_clock::now();
    auto const written = broker::write_package_zip(package, root / "again.zip");
    double const write_seconds = seconds_since(write_start);
    if (!written) {
        std::fprintf(stderr, "write_package_zip failed: %s\n", written.error().c_str());
        fs::remove_all(root);
        return 1;
    }

    auto const zip_start = std::chrono::steady_clock::now();
    auto const command = "cd '" + package.string() + "' && zip -X -r -q -6 '" + (root / "info-zip.zip").string() + "' .";
    int const zipped = std::system(command.c_str());
    double const zip_seconds = seconds_since(zip_start);
    if (zipped != 0) {
        std::fprintf(stderr, "zip failed (%d)\n", zipped);
        fs::remove_all(root);
        return 1;
    }

    std::printf("package: %d files, %.1f MiB in, archive %.1f MiB (zip's %.1f MiB)\n", FILES,
        FILES * static_cast<double>(FILE_BYTES) / (1 << 20), fs::file_size(root / "again.zip") / double(1 << 20),
        fs::file_size(root / "info-zip.zip") / double(1 << 20));
    std::printf("build_v2_archive (copy, digests, archive, verification): %.3f s\n", build_seconds);
    std::printf("write_package_zip: %.3f s\n", write_seconds);
    std::printf("zip -X -r -q -6:   %.3f s\n", zip_seconds);
    std::printf("ratio write_package_zip / zip: %.2f (target <= 1.10)\n", write_seconds / zip_seconds);
    fs::remove_all(root);
    return 0;
}
