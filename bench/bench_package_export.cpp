// The export of a template of many small files as the user waits for it, next to the shell's way to the same
// flushed archive: a generated template of 1,000 and of 5,000 text-like files of 2 KiB (rows
// `build.small_files.1000` and `build.small_files.5000`), written untimed into the template root of a user signed
// in through the real kelvo-invoke (in front of the fake Gateway), then in turn
//   - template_package_broker_export_v2 as a request line, its save dialog answered from a script, timed until
//     its answer line is read back: the checks, the portable copy, the digests and manifest, the archive at level
//     6, its verification, and the file installed at the chosen path, flushed;
//   - `zip -X -r -q -6` of the template folder, then `sync -f` of the archive's file system.
// Both sides are warmed, then run in turn; the row is the median of the pairs' ratios (target: at most 1.2). The
// exported archive must hold every file of the template and its manifest. The export removes its work folder once
// it has answered; the peer starts only after that folder has gone, so the two never share the disk. Beside each
// row, its distance to the floor, as the build bench measures it: one core's deflate of the template's kind of
// text, one core's SHA-256, a file's write and fsync; with files this small the export's cost per file, not per
// byte, sets most of it.
// Usage: bench_package_export [pairs]   (bench_report::take_pairs decides without it; needs node and zip on PATH)
#include "bench_floor.h"
#include "bench_invoke.h"
#include "bench_package_fixture.h"
#include "bench_report.h"
#include "fake_gateway_path.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"
#include "support/json.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench_report::Better;

constexpr double TARGET = 1.2;
constexpr char const* PEER = "zip -X -r -6 + sync -f";

// The entry count of a ZIP's end record (no comment, so the record is the file's last 22 bytes); 0 when unreadable.
std::size_t zip_entry_count(fs::path const& archive)
{
    std::ifstream in(archive, std::ios::binary);
    in.seekg(-22, std::ios::end);
    unsigned char record[22] {};
    if (!in.read(reinterpret_cast<char*>(record), sizeof record) || record[0] != 'P' || record[1] != 'K')
        return 0;
    return record[10] | (record[11] << 8);
}

std::optional<fs::path> template_root(fs::path const& home, Json const& identity)
{
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(identity);
    if (!snapshot || !mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell)
        || !mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell))
        return std::nullopt;
    auto root = mcp_editable_config::current_user_template_root(home / std::string(logging::app_data_dir_name()), cell);
    if (!root)
        return std::nullopt;
    return *root;
}

// Whether the export folders below `exports` have all gone, waiting up to a minute for them.
bool export_folders_gone(fs::path const& exports)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        std::error_code error;
        if (fs::is_empty(exports, error) || error == std::errc::no_such_file_or_directory)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Seconds until the answer; negative when the export failed.
double export_once(bench_invoke::Session& session, std::string const& request)
{
    auto const start = std::chrono::steady_clock::now();
    auto const id = session.send(request);
    auto const answer = id ? session.answer(*id) : std::nullopt;
    double const seconds = bench_report::seconds_since(start);
    if (!answer || !bench_invoke::is_ok_answer(*answer) || answer->find("\"packageDigest\"") == std::string_view::npos) {
        std::fprintf(stderr, "bench_package_export: %.*s\n",
            static_cast<int>(std::min<std::size_t>(answer ? answer->size() : 0, 400)), answer ? answer->data() : "no answer");
        return -1;
    }
    return seconds;
}

// A row measured, for its line once the floor is known.
struct Measured {
    std::string id;
    bench_report::PairedRounds kept;
    std::uint64_t bytes = 0;
};

// One row: the template of `files` files of 2 KiB exported by both sides in turn; none when a side failed (its
// row is then printed as missed).
std::optional<Measured> bench_row(bench_invoke::Session& session, fs::path const& root, fs::path const& folder,
    fs::path const& exports, int files, bench_report::PairPlan const& plan)
{
    std::string const id = "build.small_files." + std::to_string(files);
    std::string const name = "small-" + std::to_string(files);
    auto const source = root / name;
    if (!bench_package::write_template(source, { "small", files, 2048 })) {
        bench_report::missed(id, PEER, Better::Lower, TARGET, "no template");
        return std::nullopt;
    }
    auto const tree = bench_package::count_tree(source);
    auto const expected_entries = tree.files + 1; // and the manifest
    std::string const request = Json { { "cmd", "template_package_broker_export_v2" },
        { "args", { { "sourceTemplateId", name }, { "suggestedFileName", name } } } }.dump();
    auto const ours = folder / "ours.zip";
    auto const theirs = folder / "theirs.zip";
    std::string const peer_command = "cd " + bench_package::quoted(source) + " && zip -X -r -q -6 "
        + bench_package::quoted(theirs) + " . && sync -f " + bench_package::quoted(theirs);
    bench_package::settle_file_system(folder);
    bench_report::PairedRounds kept;
    std::error_code ignored;
    std::string failure;
    bench_report::take_pairs(plan, { &kept }, [&](int round) {
        bench_package::settle_file_system(folder);
        double const mine = export_once(session, request);
        bool const cleaned = export_folders_gone(exports);
        std::size_t const entries = zip_entry_count(ours);
        fs::remove(ours, ignored);
        bench_package::settle_file_system(folder);
        double const peer = bench_package::timed_command(peer_command);
        bool const peer_made = fs::file_size(theirs, ignored) > 0;
        fs::remove(theirs, ignored);
        if (mine < 0)
            failure = "the export failed";
        else if (!cleaned)
            failure = "the export folder stayed";
        else if (entries != expected_entries)
            failure = "the archive differs from the template";
        else if (peer < 0 || !peer_made)
            failure = "the peer failed";
        kept.add(round, mine, peer);
        return failure.empty();
    });
    fs::remove_all(source, ignored);
    if (!failure.empty()) {
        bench_report::missed(id, PEER, Better::Lower, TARGET, failure);
        return std::nullopt;
    }
    std::printf("%s: export %.3f s, zip + sync %.3f s (medians of %zu pairs)\n", id.c_str(), kept.our_median(),
        kept.peer_median(), kept.pairs());
    return Measured { .id = id, .kept = kept, .bytes = tree.bytes };
}

} // namespace

int main(int argc, char** argv)
{
    auto const plan = bench_report::plan_from_arguments(argc, argv);
    auto const folder = bench_report::work_folder("export");
    auto finish = [&](int code) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return code;
    };
    auto const home = folder / "home";
    fs::create_directories(home);
    // Every save dialog picks the same target, which each round removes after its export.
    {
        std::ofstream answers(folder / "answers.txt");
        for (int line = 0; line < 4 * bench_report::MOST_PAIRS + 8; ++line)
            answers << (folder / "ours.zip").string() << '\n';
    }
    auto session = bench_invoke::Session::start({ { "HOME", home.string() },
        { "KELVO_GATEWAY_STDIO_PATH", bench_gateway::FAKE_GATEWAY.string() }, { "KELVO_NODE_BINARY", bench_invoke::node_binary() },
        { "KELVO_INVOKE_DIALOG_ANSWERS", (folder / "answers.txt").string() },
        { "XDG_CACHE_HOME", (home / "cache").string() }, { "XDG_DATA_HOME", (home / ".local" / "share").string() },
        { "XDG_CONFIG_HOME", (home / ".config").string() } });
    Json const identity { { "cloudIdentityRevision", 7 }, { "cloudAuthPhase", "authenticated" },
        { "cloudExternalUserId", "u1" }, { "cloudCompanyId", "c1" } };
    auto const signed_in = session && session->event("gateway:ready")
        ? session->send(Json { { "cmd", "set_config_snapshot" }, { "args", { { "config", identity } } } }.dump())
        : std::nullopt;
    auto const signed_answer = signed_in ? session->answer(*signed_in) : std::nullopt;
    auto const root = template_root(home, identity);
    if (!signed_answer || !bench_invoke::is_ok_answer(*signed_answer) || !root) {
        for (int files : { 1000, 5000 })
            bench_report::missed("build.small_files." + std::to_string(files), PEER, Better::Lower, TARGET,
                "cannot sign in");
        return finish(1);
    }
    auto const exports = home / std::string(logging::app_data_dir_name()) / "template-package-broker" / "exports";
    std::vector<Measured> rows;
    for (int files : { 1000, 5000 }) {
        if (auto measured = bench_row(*session, *root, folder, exports, files, plan))
            rows.push_back(std::move(*measured));
    }
    // NB: The floor is measured after the rows, so its large file and its removal do not share the disk with them.
    std::string text;
    bench_package::TextStream(1).fill(text, 16u << 20);
    std::vector<bench_floor::Stage> const floor { bench_floor::deflate_per_core(text), bench_floor::sha256_per_core(),
        bench_floor::disk_write_fsync(folder) };
    bench_floor::print(floor);
    for (auto const& measured : rows)
        bench_report::row(measured.id, PEER, measured.kept, Better::Lower, TARGET,
            bench_floor::distance(measured.kept.our_median(), measured.bytes, floor));
    (void)session->finish();
    return finish(0);
}
