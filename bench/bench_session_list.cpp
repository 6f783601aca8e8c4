// The session list of 10,000 sessions as the page waits for it, next to a pipe floor: list_sessions as a request
// line into the real kelvo-invoke, in front of the fake Gateway under Node.js, until its answer line is read
// back (the backend sends the frame, reads the Gateway's reply, its data straight into the answer's text with each
// session's members put in key order, and writes the answer and the frame's page event); the floor sends the same
// fake Gateway, started the same way, the same command frame over plain pipes and reads its reply line, with no
// JSON work of its own. Both sides are warmed, then run in turn; the row is the median of the pairs' ratios
// (target: at most 1.5). kelvo-invoke's resident memory is printed beside it.
// Usage: bench_session_list [pairs]   (bench_report::take_pairs decides without it; needs node on PATH)
#include "bench_invoke.h"
#include "bench_report.h"
#include "fake_gateway_path.h"
#include "gateway_pipe_floor.h"
#include "support/json.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SESSIONS = 10'000;
constexpr double TARGET = 1.5;
constexpr char const* ID = "session_list";
constexpr char const* PEER = "pipe floor (fake Gateway's reply line)";
constexpr std::string_view FLOOR_PAYLOAD = R"({"name":"session.list","params":{}})";

// The fake's script: "session.list" answers the same 10,000 sessions every time, their members in the order the
// Gateway writes them (so the backend puts each in key order, as its answer has them).
OrderedJson session_list_script()
{
    OrderedJson sessions = OrderedJson::array();
    for (int i = 0; i < SESSIONS; ++i) {
        auto const n = std::to_string(i);
        sessions.push_back({{"sessionId", "session-" + n}, {"title", "Quarterly report, draft " + n + " of the team"},
            {"messageCount", i % 97}, {"cursor", "cursor-" + n}, {"workDir", "/home/user/projects/project-" + n},
            {"scope", i % 3 == 0 ? "workspace" : "global"}, {"updatedAt", 1'765'000'000'000LL + i}});
    }
    return OrderedJson{{"commands",
        {{"session.list", OrderedJson::array({{{"reply", {{"ok", true}, {"data", {{"sessions", sessions}}}}}}})}}}};
}

// Milliseconds from the request's first byte to its answer line in hand; negative when the answer was not the
// whole list.
double list_once(bench_invoke::Session& session, std::size_t& answer_bytes)
{
    auto const start = Clock::now();
    auto const id = session.send(R"({"cmd":"list_sessions","args":{}})");
    auto const answer = id ? session.answer(*id) : std::nullopt;
    double const took = bench_report::milliseconds_since(start);
    if (!answer || !bench_invoke::is_ok_answer(*answer)
        || answer->find("session-" + std::to_string(SESSIONS - 1)) == std::string_view::npos)
        return -1;
    answer_bytes = answer->size();
    return took;
}

} // namespace

int main(int argc, char** argv)
{
    // Three warming rounds: the fake's reply path is compiled by Node's JIT over the first few.
    auto const plan = bench_report::plan_from_arguments(argc, argv, {.warm_ups = 3});
    auto const folder = bench_report::work_folder("session_list");
    auto finish = [&](int code) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return code;
    };
    auto const script = folder / "script.json";
    std::ofstream(script) << session_list_script().dump();
    auto session = bench_invoke::Session::start({{"HOME", folder.string()},
        {"KELVO_GATEWAY_STDIO_PATH", bench_gateway::FAKE_GATEWAY.string()}, {"FAKE_GATEWAY_SCRIPT", script.string()},
        {"KELVO_NODE_BINARY", bench_invoke::node_binary()}, {"XDG_CACHE_HOME", (folder / "cache").string()}});
    if (!session || !session->event("gateway:ready")) {
        bench_report::missed(ID, PEER, bench_report::Better::Lower, TARGET, "the Gateway did not become ready");
        return finish(1);
    }
    auto floor = bench_gateway::PipeFloor::start(script);
    if (!floor) {
        bench_report::missed(ID, PEER, bench_report::Better::Lower, TARGET, "the floor's Gateway did not start");
        return finish(1);
    }
    bench_report::PairedRounds kept;
    std::size_t answer_bytes = 0;
    std::size_t const ready_kib = session->resident_kib();
    char const* failure = nullptr;
    bench_report::take_pairs(plan, {&kept}, [&](int round) {
        double const mine = list_once(*session, answer_bytes);
        double const peer = floor->round_trip(FLOOR_PAYLOAD, "session-" + std::to_string(SESSIONS - 1));
        failure = mine < 0 ? "the answer was not the whole list" : peer < 0 ? "the floor got no reply" : nullptr;
        kept.add(round, mine, peer);
        return !failure;
    });
    if (failure) {
        bench_report::missed(ID, PEER, bench_report::Better::Lower, TARGET, failure);
        return finish(1);
    }
    std::printf("list_sessions of %d sessions (answer %.1f MiB): kelvo-invoke %.1f ms, floor %.1f ms (medians of %zu "
                "pairs)\n", SESSIONS, static_cast<double>(answer_bytes) / (1 << 20), kept.our_median(),
                kept.peer_median(), kept.pairs());
    std::printf("kelvo-invoke resident memory: %.1f MiB once the Gateway was ready, %.1f MiB at its peak\n",
                ready_kib / 1024.0, session->peak_resident_kib() / 1024.0);
    bench_report::row(ID, PEER, kept, bench_report::Better::Lower, TARGET);
    (void)session->finish();
    return finish(0);
}
