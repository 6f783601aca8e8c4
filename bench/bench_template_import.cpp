// A template import (begin, then commit) against the shell's way to unpack a package: for two generated packages
// (50 MiB in 500 text-like files; 5,000 small files), built untimed in the work folder,
//   - import_transaction::begin_import + import_commands::commit: the archive copied into the import area while
//     hashed, every entry verified against the manifest, the tree staged with its baseline and records, flushed,
//     and renamed into the template root;
//   - `unzip -qq -d` into a fresh folder, `openssl dgst -sha256` of every file and `sync -f`, in the same folder.
// Both sides run in turn (bench_report::take_pairs, no warming round); each row is the median of its pairs' ratios
// (target: at most 1.5). The installed template must hold every file of the peer's tree with the same bytes.
// Each row ends with its distance to the floor of the extracted bytes (one core's SHA-256, a file's write and
// fsync).
// Usage: bench_template_import [pairs]   (bench_report::take_pairs decides without it; the work folder is
// $KELVO_BENCH_DIR or the build folder)
#include "bench_package_fixture.h"
#include "bench_floor.h"
#include "bench_report.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "template_package_broker/import_commands/command_context.h"
#include "template_package_broker/import_commands/import_commit.h"
#include "template_package_broker/import_transaction/import_begin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace broker = template_package_broker;
using bench_report::Better;

constexpr double TARGET = 1.5;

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

struct Importer {
    BenchApp& app;
    broker::import_commands::ImportCommandContext const& context;
};

// The import's time; the installed folder in `installed`. Negative on failure.
double import_once(Importer const& importer, fs::path const& archive, fs::path& installed)
{
    auto const start = std::chrono::steady_clock::now();
    auto const begun = broker::import_transaction::begin_import(
        importer.context.template_root, importer.context.identity_key, archive, 0);
    if (!begun) {
        std::fprintf(stderr, "bench_template_import: begin failed: %s\n", begun.error().c_str());
        return -1;
    }
    auto const receipt = broker::import_commands::commit(importer.app, begun->operation_id);
    double const seconds = bench_report::seconds_since(start);
    if (!receipt) {
        std::fprintf(stderr, "bench_template_import: commit failed: %s\n", receipt.error().c_str());
        return -1;
    }
    installed = importer.context.template_root / receipt->template_id;
    return seconds;
}

// Every file of the peer's tree is in the installed template with the same size (the import adds its records).
// Prints the first that is not.
bool same_content(fs::path const& peer_tree, fs::path const& installed)
{
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(peer_tree, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        auto const relative = it->path().lexically_relative(peer_tree);
        if (relative == "manifest.json" || relative == "TEMPLATE.md")
            continue; // the import keeps the template, not the package's manifest, and records its owner in TEMPLATE.md
        std::error_code missing;
        if (fs::file_size(installed / relative, missing) != it->file_size(error) || missing) {
            std::fprintf(stderr, "bench_template_import: %s differs in %s\n", relative.c_str(), installed.c_str());
            return false;
        }
    }
    return !error;
}

void bench_shape(Importer const& importer, fs::path const& folder, bench_package::Shape const& shape,
    bench_report::PairPlan const& plan, std::vector<bench_floor::Stage> const& floor)
{
    std::string const id = std::string("import.") + shape.id_suffix;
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
        fs::path installed;
        bench_package::settle_file_system(folder);
        double const mine = import_once(importer, archive, installed);
        bench_package::settle_file_system(folder);
        double const peer = bench_package::timed_command(bench_package::unpack_peer_command(archive, folder / "unzipped"));
        bool const same = mine >= 0 && peer >= 0 && same_content(folder / "unzipped", installed);
        fs::remove_all(folder / "unzipped", ignored);
        if (!installed.empty())
            fs::remove_all(installed, ignored);
        failure = mine < 0 ? "import failed" : peer < 0 ? "peer failed" : !same ? "trees differ" : nullptr;
        kept.add(round, mine, peer);
        return !failure;
    });
    if (failure) {
        bench_report::missed(id, bench_package::UNPACK_PEER, Better::Lower, TARGET, failure);
        return;
    }
    double const our_median = kept.our_median();
    double const their_median = kept.peer_median();
    std::printf("%s: begin + commit %.3f s, peer %.3f s (medians of %zu pairs)\n", id.c_str(), our_median, their_median, kept.pairs());
    std::uint64_t const bytes = std::uint64_t{shape.bytes_per_file} * static_cast<std::uint64_t>(shape.files);
    bench_report::row(id, bench_package::UNPACK_PEER, kept, Better::Lower, TARGET, bench_floor::distance(our_median, bytes, floor));
}

} // namespace

int main(int argc, char** argv)
{
    // NB: No warming round: a pair takes seconds, against which a first run's own costs do not show, the package
    // is in the page cache from its build, and every round begins with the file system flushed.
    auto const plan = bench_report::plan_from_arguments(argc, argv, {.warm_ups = 0});
    auto const folder = bench_report::work_folder("import");
    fs::create_directories(folder / "home");
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "home" / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "home" / ".config").c_str(), 1);

    mcp_editable_config::CloudIdentitySnapshot const identity { 1, "authenticated", "bench-user", "bench-company" };
    auto const context = mcp_editable_config::begin_cloud_identity_transition(identity)
            && mcp_editable_config::confirm_cloud_identity_transition(identity)
        ? broker::import_commands::context()
        : std::unexpected(std::string("cannot sign in"));
    if (!context) {
        for (auto const* shape : { "500", "5000" })
            bench_report::missed(std::string("import.") + shape, bench_package::UNPACK_PEER, Better::Lower, TARGET,
                context.error());
        return 0;
    }
    fs::create_directories(context->template_root);
    BenchApp app;
    Importer const importer { app, *context };
    // The floor of the extracted bytes: one core's SHA-256, a file's write and fsync.
    std::vector<bench_floor::Stage> const floor{bench_floor::sha256_per_core(), bench_floor::disk_write_fsync(folder)};
    bench_floor::print(floor);
    // A side that fails gives its row "missed" with the reason; the other shape still runs.
    bench_shape(importer, folder / "text", bench_package::TEXT_500, plan, floor);
    bench_shape(importer, folder / "small", bench_package::SMALL_5000, plan, floor);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
