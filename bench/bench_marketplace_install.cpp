// The marketplace install as the user waits for it, next to the shell's floor for the same work: a generated
// template of 50 MiB in 500 text-like files (its package about 12 MiB) served by the usage-service fake on
// loopback; corvenath_tovrel_template_package_install_v2 as a request line into the real kelvo-invoke (in front of
// the fake Gateway, which grants the maintenance), timed until its answer line is read back: the download, the
// package's checks, the extraction, the installed tree flushed and committed, the service's re-check and the
// maintenance's check, begin and finish. The floor: `curl -o` of the same package from the same fake,
// `unzip -qq -d`, `openssl dgst -sha256` of every file (the package too) and `sync -f`. Everything lies in the
// work folder (real disk). Both sides are warmed, then run in turn, each install into a template folder of its
// own; the row is the median of the pairs' ratios (target: at most 1.2). The installed attachments are compared
// with the floor's, file count and bytes. The row ends with its distance to the machine's floor for the 50 MiB
// it installs: one core's SHA-256, a file's write and fsync.
// Usage: bench_marketplace_install [pairs]   (bench_report::take_pairs decides without it; needs node, curl,
// unzip and openssl on PATH)
#include "bench_floor.h"
#include "bench_invoke.h"
#include "bench_package_fixture.h"
#include "bench_report.h"
#include "fake_gateway_path.h"
#include "support/base64.h"
#include "support/fake_http_service.h"
#include "support/json.h"
#include "support/sha256.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_report::Better;

constexpr double TARGET = 1.2;
constexpr char const* ID = "marketplace_install";
constexpr char const* PEER = "curl -o + unzip -qq -d + openssl dgst -sha256 + sync -f";
constexpr char const* PACKAGE_PATH = "/api/tovrel/templates/tpl-9/package";

struct Package {
    std::string bytes;
    std::string sha256;
    std::string package_digest;
    std::string dependency_digest;
};

std::optional<Package> bench_package_of(fs::path const& folder)
{
    if (!bench_package::write_template(folder / "source", bench_package::TEXT_500))
        return std::nullopt;
    auto const archive = folder / "package.zip";
    auto const built = bench_package::build(folder / "source", archive, folder / "build");
    std::error_code ignored;
    fs::remove_all(folder / "build", ignored);
    fs::remove_all(folder / "source", ignored);
    if (!built)
        return std::nullopt;
    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(archive, ignored);
    auto const sha = sha256::sha256_hex(bytes);
    return Package{std::move(bytes), sha, built->package_digest, built->dependency_manifest_digest};
}

// The Gateway grants every maintenance step as the real one does for an install nobody else holds.
Json gateway_script()
{
    Json grant{{"operationId", "$params.operationId"}, {"templateId", "$params.templateId"},
        {"templateInstanceId", "$params.templateInstanceId"}, {"operation", "$params.operation"},
        {"identityKey", "ik-bench"}, {"maintenanceToken", "mt-bench"}};
    auto granted = [&](char const* state) {
        Json answer = grant;
        answer["state"] = state;
        return Json::array({{{"reply", answer}}});
    };
    return Json{{"controls",
        {{"template.maintenance.check", Json::array({{{"reply", Json::object()}}})},
            {"template.maintenance.begin", granted("active")}, {"template.maintenance.finish", granted("finished")},
            {"template.connector.check", Json::array({{{"reply", {{"accepted", true}}}}})}}}};
}

void serve(test_support::FakeHttpService& market, Package const& package)
{
    market.script("GET", PACKAGE_PATH,
        Json::array({{{"bodyBase64", base64::encode(package.bytes)}, {"repeat", true}}}));
    market.script("POST", "/api/tovrel/templates/tpl-9/download",
        Json::array({{{"bodyJson",
                          {{"data",
                              {{"template_id", "tpl-9"}, {"version_id", "v-3"}, {"company_id", "c1"},
                                  {"content_hash", "content-1"}, {"source_state", "published"},
                                  {"package_blob",
                                      {{"sha256", package.sha256}, {"package_digest", package.package_digest},
                                          {"dependency_manifest_digest", package.dependency_digest}}}}}}},
            {"repeat", true}}}));
}

std::string install_request(std::string const& base, Package const& package, std::string const& target)
{
    Json const args{{"corvenathAuthBase", base}, {"token", "tok-bench"}, {"path", PACKAGE_PATH},
        {"targetTemplateId", target}, {"expectedSha256", package.sha256},
        {"expectedPackageDigest", package.package_digest},
        {"expectedDependencyManifestDigest", package.dependency_digest},
        {"localMetadata",
            {{"authorUserId", "u1"}, {"enterpriseTemplateId", "tpl-9"}, {"enterpriseVersionId", "v-3"},
                {"enterpriseCompanyId", "c1"}, {"enterpriseContentHash", "content-1"}}}};
    return Json{{"cmd", "corvenath_tovrel_template_package_install_v2"}, {"args", args}}.dump();
}

// Seconds until the answer; the installed template's folder in `installed`. Negative when it was not installed.
double install_once(bench_invoke::Session& session, std::string const& request, fs::path& installed)
{
    auto const start = Clock::now();
    auto const id = session.send(request);
    auto const answer = id ? session.answer(*id) : std::nullopt;
    double const seconds = bench_report::seconds_since(start);
    if (!answer || !bench_invoke::is_ok_answer(*answer)) {
        std::fprintf(stderr, "bench_marketplace_install: %.*s\n", static_cast<int>(std::min<std::size_t>(
            answer ? answer->size() : 0, 400)), answer ? answer->data() : "no answer");
        return -1;
    }
    auto const parsed = Json::parse(*answer, nullptr, false);
    auto const file = parsed.is_discarded() ? std::string() : parsed["ok"].value("filePath", std::string());
    installed = fs::path(file).parent_path();
    return file.empty() ? -1 : seconds;
}

} // namespace

int main(int argc, char** argv)
{
    auto const plan = bench_report::plan_from_arguments(argc, argv);
    auto const folder = bench_report::work_folder("marketplace_install");
    auto finish = [&](int code) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return code;
    };
    auto const package = bench_package_of(folder / "make");
    if (!package) {
        bench_report::missed(ID, PEER, Better::Lower, TARGET, "no package");
        return finish(1);
    }
    auto market = test_support::FakeHttpService::start_fake("fake_marketplace.mjs",
        test_support::FakeHttpService::Tls::Off, "--quiet");
    if (!market) {
        bench_report::missed(ID, PEER, Better::Lower, TARGET, "no usage-service fake");
        return finish(1);
    }
    serve(*market, *package);
    auto const home = folder / "home";
    fs::create_directories(home);
    auto const script = folder / "gateway-script.json";
    std::ofstream(script) << gateway_script().dump();
    auto session = bench_invoke::Session::start({{"HOME", home.string()},
        {"KELVO_GATEWAY_STDIO_PATH", bench_gateway::FAKE_GATEWAY.string()}, {"FAKE_GATEWAY_SCRIPT", script.string()},
        {"KELVO_NODE_BINARY", bench_invoke::node_binary()}, {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_DATA_HOME", (home / ".local" / "share").string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}});
    if (!session || !session->event("gateway:ready")) {
        bench_report::missed(ID, PEER, Better::Lower, TARGET, "the Gateway did not become ready");
        return finish(1);
    }
    Json const identity{{"cloudIdentityRevision", 7}, {"cloudAuthPhase", "authenticated"},
        {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};
    auto const signed_in = session->send(Json{{"cmd", "set_config_snapshot"}, {"args", {{"config", identity}}}}.dump());
    auto const signed_answer = signed_in ? session->answer(*signed_in) : std::nullopt;
    if (!signed_answer || !bench_invoke::is_ok_answer(*signed_answer)) {
        bench_report::missed(ID, PEER, Better::Lower, TARGET, "cannot sign in");
        return finish(1);
    }
    auto const peer_folder = folder / "peer";
    std::string const peer_command = "mkdir -p " + bench_package::quoted(peer_folder) + " && curl -s -f -o "
        + bench_package::quoted(peer_folder / "package.zip") + " '" + market->http_base() + PACKAGE_PATH
        + "' && unzip -qq -d " + bench_package::quoted(peer_folder / "tree") + " "
        + bench_package::quoted(peer_folder / "package.zip") + " && find " + bench_package::quoted(peer_folder)
        + " -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null && sync -f " + bench_package::quoted(peer_folder);

    std::vector<bench_floor::Stage> const floor{bench_floor::sha256_per_core(), bench_floor::disk_write_fsync(folder)};
    bench_floor::print(floor);
    bench_report::PairedRounds kept;
    std::error_code ignored;
    char const* failure = nullptr;
    bench_report::take_pairs(plan, {&kept}, [&](int round) {
        fs::path installed;
        bench_package::settle_file_system(folder);
        double const mine = install_once(*session, install_request(market->http_base(), *package,
            "bench-" + std::to_string(round)), installed);
        bench_package::settle_file_system(folder);
        double const peer = bench_package::timed_command(peer_command);
        bool const same = mine >= 0 && peer >= 0
            && bench_package::count_tree(installed / "attachments")
                == bench_package::count_tree(peer_folder / "tree" / "attachments")
            && bench_package::count_tree(installed / "attachments").files == 500;
        fs::remove_all(peer_folder, ignored);
        if (!installed.empty())
            fs::remove_all(installed, ignored);
        failure = mine < 0 ? "the install failed" : peer < 0 ? "the peer failed" : !same ? "trees differ" : nullptr;
        kept.add(round, mine, peer);
        return !failure;
    });
    if (failure) {
        bench_report::missed(ID, PEER, Better::Lower, TARGET, failure);
        return finish(1);
    }
    std::printf("%s (%.1f MiB package of 50 MiB): install %.3f s, peer %.3f s (medians of %zu pairs)\n", ID,
        static_cast<double>(package->bytes.size()) / (1 << 20), kept.our_median(), kept.peer_median(), kept.pairs());
    std::uint64_t const installed_bytes = std::uint64_t{bench_package::TEXT_500.bytes_per_file} * bench_package::TEXT_500.files;
    bench_report::row(ID, PEER, kept, Better::Lower, TARGET, bench_floor::distance(kept.our_median(), installed_bytes, floor));
    (void)session->finish();
    market.reset();
    return finish(0);
}
