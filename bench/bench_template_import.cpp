// A template import (begin, then commit) of a generated v2 package of about 50 MiB against the shell's nearest
// equivalent: `sha256sum` of the archive plus `unzip -qq` of it into a fresh folder. The import does more than
// that (it copies the archive into the import area while hashing it, verifies every entry against the manifest,
// copies the tree into its staging folder, captures the baseline, writes its records and flushes everything), so
// the target is a ratio of at most 1.5. One run; the package is built untimed, in tmpfs when there is one.
// Usage: bench_template_import [folder]   (default /dev/shm, else the temporary folder)
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "template_package_broker/import_commands/command_context.h"
#include "template_package_broker/import_commands/import_commit.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/package_builder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace broker = template_package_broker;

constexpr int BENCH_SMALL_FILES = 400;
constexpr std::size_t BENCH_SMALL_BYTES = 4096;
constexpr int BENCH_LARGE_FILES = 2;
constexpr std::size_t BENCH_LARGE_BYTES = 24u << 20;

// The import only emits progress events; nobody listens here.
class BenchApp final : public shell::AppHandle {
public:
    void emit_event(std::string_view, OrderedJson const&) override { }
    void emit_event_to(std::string_view, std::string_view, OrderedJson const&) override { }
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { return *m_runtime; }

private:
    std::unique_ptr<runtime::Runtime> m_runtime = runtime::Runtime::create();
};

void bench_write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A template whose large attachments are random bytes, so the archive stays about as large as its content.
bool bench_build_package(fs::path const& folder, fs::path const& archive)
{
    auto const source = folder / "source";
    bench_write(source / "TEMPLATE.md", "---\ntitle: Bench Import\nprompt: Go\n---\n# Steps\nGo.\n");
    bench_write(source / "template-dependencies.json", std::string(broker::DEFAULT_DEPENDENCY_MANIFEST));
    std::mt19937_64 random(0x9E3779B97F4A7C15ull);
    for (int i = 0; i < BENCH_SMALL_FILES; ++i)
        bench_write(source / "attachments" / "notes" / ("n" + std::to_string(i) + ".md"),
                    std::string(BENCH_SMALL_BYTES + static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)));
    for (int i = 0; i < BENCH_LARGE_FILES; ++i) {
        std::string bytes(BENCH_LARGE_BYTES, '\0');
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            auto const word = random();
            std::memcpy(bytes.data() + at, &word, 8);
        }
        bench_write(source / "attachments" / "data" / ("large" + std::to_string(i) + ".bin"), bytes);
    }
    auto const built = broker::build_v2_archive(source, archive, folder / "build", 0, std::nullopt, std::nullopt, nullptr,
        [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        [](fs::path const&) -> std::expected<void, std::string> { return {}; });
    if (!built)
        std::fprintf(stderr, "bench_template_import: cannot build the package: %s\n", built.error().c_str());
    std::error_code ignored;
    fs::remove_all(source, ignored);
    fs::remove_all(folder / "build", ignored);
    return built.has_value();
}

double bench_seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    fs::path base = argc > 1 ? argv[1] : "/dev/shm";
    if (!fs::is_directory(base))
        base = fs::temp_directory_path();
    auto const folder = base / ("kelvo-bench-import-" + std::to_string(::getpid()));
    fs::create_directories(folder / "home");
    ::setenv("HOME", (folder / "home").c_str(), 1);
    auto const archive = folder / "package.zip";
    if (!bench_build_package(folder, archive))
        return 1;
    std::printf("package: %.1f MiB archive, %d small and %d large files\n",
        static_cast<double>(fs::file_size(archive)) / (1 << 20), BENCH_SMALL_FILES, BENCH_LARGE_FILES);

    mcp_editable_config::CloudIdentitySnapshot const identity { 1, "authenticated", "bench-user", "bench-company" };
    if (!mcp_editable_config::begin_cloud_identity_transition(identity)
        || !mcp_editable_config::confirm_cloud_identity_transition(identity)) {
        std::fprintf(stderr, "bench_template_import: cannot sign in\n");
        return 1;
    }
    auto const context = broker::import_commands::context();
    if (!context) {
        std::fprintf(stderr, "bench_template_import: %s\n", context.error().c_str());
        return 1;
    }
    fs::create_directories(context->template_root);
    BenchApp app;

    auto start = std::chrono::steady_clock::now();
    auto const begun = broker::import_transaction::begin_import(context->template_root, context->identity_key, archive, 0);
    if (!begun) {
        std::fprintf(stderr, "bench_template_import: begin failed: %s\n", begun.error().c_str());
        return 1;
    }
    double const begin_seconds = bench_seconds_since(start);
    auto const receipt = broker::import_commands::commit(app, begun->operation_id);
    double const ours = bench_seconds_since(start);
    if (!receipt) {
        std::fprintf(stderr, "bench_template_import: commit failed: %s\n", receipt.error().c_str());
        return 1;
    }

    auto const quoted = "'" + archive.string() + "'";
    auto const unpacked = "'" + (folder / "unzipped").string() + "'";
    start = std::chrono::steady_clock::now();
    int const tools = std::system(
        ("sha256sum " + quoted + " >/dev/null && unzip -qq " + quoted + " -d " + unpacked + " >/dev/null").c_str());
    double const theirs = bench_seconds_since(start);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (tools != 0) {
        std::fprintf(stderr, "bench_template_import: sha256sum or unzip failed (%d)\n", tools);
        return 1;
    }
    std::printf("begin + commit: %.3f s (begin %.3f s)\n", ours, begin_seconds);
    std::printf("sha256sum + unzip -qq: %.3f s\n", theirs);
    std::printf("ratio: %.2fx (target <= 1.5x)\n", ours / theirs);
    return 0;
}
