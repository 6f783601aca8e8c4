// A long chat opened as the page waits for it, next to a pipe floor: load_session_content of a session of 10,000
// and of 50,000 messages (rows `session_content.10000` and `session_content.50000`) as a request line into the real
// kelvo-invoke, in front of the fake Gateway under Node.js, until its answer line is read back (the backend sends
// the frame, reads the Gateway's reply, its data straight into the answer's text, and writes the answer); the floor
// sends the same fake Gateway, started the same way, the same command frame over plain pipes and reads its reply
// line, with no JSON work of its own. Both sides are warmed, then run in turn; the row is the median of the pairs'
// ratios (target: at most 1.5). Each size runs in a kelvo-invoke of its own, whose peak resident memory past what it
// held once the Gateway was ready is a row of its own (`session_content.N.memory`), over the answer's size (target:
// at most 4).
// Usage: bench_session_content [pairs]   (bench_report::take_pairs decides without it; needs node on PATH)
#include "bench_invoke.h"
#include "bench_report.h"
#include "fake_gateway_path.h"
#include "gateway_pipe_floor.h"
#include "support/json.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_report::Better;

constexpr double TARGET = 1.5;
constexpr double MEMORY_TARGET = 4;
constexpr char const* PEER = "pipe floor (fake Gateway's reply line)";
constexpr std::string_view FLOOR_PAYLOAD = R"({"name":"session.display_content","params":{"sessionId":"s-1","cursor":"c-0"}})";
constexpr char const* MEMORY_PEER = "the answer's size";

std::string last_marker(int messages) { return "message-" + std::to_string(messages - 1); }

// The fake's script: "session.display_content" answers the same `messages` messages every time, their members in
// the order the Gateway writes them (so the backend puts each in key order, as its answer has them).
OrderedJson session_content_script(int messages)
{
    OrderedJson list = OrderedJson::array();
    for (int i = 0; i < messages; ++i) {
        auto const n = std::to_string(i);
        list.push_back({{"messageId", "message-" + n}, {"role", i % 2 == 0 ? "user" : "assistant"},
            {"text", "Here is the next part of the quarterly report, paragraph " + n + ", with \"quotes\"."},
            {"createdAt", 1'765'000'000'000LL + i}, {"tokens", i % 541}});
    }
    OrderedJson const data{{"sessionId", "s-1"}, {"cursor", "c-0"}, {"messages", list}, {"nextCursor", nullptr}};
    return OrderedJson{{"commands",
        {{"session.display_content", OrderedJson::array({{{"reply", {{"ok", true}, {"data", data}}}}})}}}};
}

// Milliseconds from the request's first byte to its answer line in hand; negative when the answer was not the
// whole session.
double load_once(bench_invoke::Session& session, int messages, std::size_t& answer_bytes)
{
    auto const start = Clock::now();
    auto const id = session.send(R"({"cmd":"load_session_content","args":{"sessionId":"s-1","cursor":"c-0"}})");
    auto const answer = id ? session.answer(*id) : std::nullopt;
    double const took = bench_report::milliseconds_since(start);
    if (!answer || !bench_invoke::is_ok_answer(*answer) || answer->find(last_marker(messages)) == std::string_view::npos)
        return -1;
    answer_bytes = answer->size();
    return took;
}

// Both rows of one size, in a kelvo-invoke of their own.
void bench_size(fs::path const& folder, int messages, bench_report::PairPlan const& plan)
{
    std::string const id = "session_content." + std::to_string(messages);
    std::string const memory_id = id + ".memory";
    fs::create_directories(folder);
    auto const script = folder / "script.json";
    std::ofstream(script) << session_content_script(messages).dump();
    auto session = bench_invoke::Session::start({{"HOME", folder.string()},
        {"KELVO_GATEWAY_STDIO_PATH", bench_gateway::FAKE_GATEWAY.string()}, {"FAKE_GATEWAY_SCRIPT", script.string()},
        {"KELVO_NODE_BINARY", bench_invoke::node_binary()}, {"XDG_CACHE_HOME", (folder / "cache").string()}});
    auto floor = session && session->event("gateway:ready") ? bench_gateway::PipeFloor::start(script) : std::nullopt;
    if (!floor) {
        bench_report::missed(id, PEER, Better::Lower, TARGET, "a Gateway did not become ready");
        bench_report::missed(memory_id, MEMORY_PEER, Better::Lower, MEMORY_TARGET, "a Gateway did not become ready");
        return;
    }
    bench_report::PairedRounds kept;
    std::size_t answer_bytes = 0;
    std::size_t const ready_kib = session->resident_kib();
    char const* failure = nullptr;
    bench_report::take_pairs(plan, {&kept}, [&](int round) {
        double const mine = load_once(*session, messages, answer_bytes);
        double const peer = floor->round_trip(FLOOR_PAYLOAD, last_marker(messages));
        failure = mine < 0 ? "the answer was not the whole session" : peer < 0 ? "the floor got no reply" : nullptr;
        kept.add(round, mine, peer);
        return !failure;
    });
    if (failure) {
        bench_report::missed(id, PEER, Better::Lower, TARGET, failure);
        bench_report::missed(memory_id, MEMORY_PEER, Better::Lower, MEMORY_TARGET, failure);
        return;
    }
    std::size_t const peak_kib = session->peak_resident_kib();
    double const growth_bytes = static_cast<double>(peak_kib > ready_kib ? peak_kib - ready_kib : 0) * 1024;
    std::printf("load_session_content of %d messages (answer %.1f MiB): kelvo-invoke %.1f ms, floor %.1f ms (medians "
                "of %zu pairs)\n", messages, static_cast<double>(answer_bytes) / (1 << 20), kept.our_median(),
                kept.peer_median(), kept.pairs());
    std::printf("kelvo-invoke resident memory: %.1f MiB once the Gateway was ready, %.1f MiB at its peak (%.1f MiB "
                "more)\n", ready_kib / 1024.0, peak_kib / 1024.0, growth_bytes / (1 << 20));
    bench_report::row(id, PEER, kept, Better::Lower, TARGET);
    bench_report::row(memory_id, MEMORY_PEER, growth_bytes / static_cast<double>(answer_bytes), 0, Better::Lower,
                      MEMORY_TARGET, 1);
    (void)session->finish();
}

} // namespace

int main(int argc, char** argv)
{
    // Three warming rounds: the fake's reply path is compiled by Node's JIT over the first few.
    auto const plan = bench_report::plan_from_arguments(argc, argv, {.warm_ups = 3});
    auto const folder = bench_report::work_folder("session_content");
    for (int messages : {10'000, 50'000})
        bench_size(folder / std::to_string(messages), messages, plan);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
