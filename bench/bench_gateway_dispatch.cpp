// Command frames through the Gateway runtime against the fake Gateway's echo mode, next to a floor: a minimal
// program (here, a function) that writes the same lines to the same Node.js echo script over pipes and reads the
// replies back, with no JSON work of its own.
//
// Measures, for small (1 KiB) and large (1 MiB) frames (the small ones one plain text; the large ones a session's
// messages, bench/conversation_json.h, so the reader meets multi-byte text, escapes and nesting):
//   - throughput: frames per second with many frames in flight, dispatch_gateway_frame to resolved reply slot;
//   - round trip: one frame at a time, median and 99th percentile, from dispatch_gateway_frame to the reply slot.
// The runtime and the floor take turns in rounds of each measurement (bench_report::take_pairs); each row is the
// median of the rounds' ratios (the figures printed above the rows sum each side's rounds).
// Replies go to the session display registry, where a session's messages come back in the product: consumed, not
// forwarded, their data read straight into its ready text, and waited for as every command body waits (on its
// reply slot). Each side's clock stops when the reply is in its hand (the reply slot's answer, the floor's line);
// both give their replies back after the clock, a caller's own business.
// Rows: gateway.small|large.throughput (at least 0.9 of the floor) and .round_trip (median at most 1.6 times for
// small frames, where the runtime's fixed cost per frame weighs most, 1.25 times for large ones).
// Usage: bench_gateway_dispatch [PAIRS] [small|large]   (PAIRS: exactly that many pairs per size instead of the
// usual plan; both sizes by default; needs node on PATH)
#include "core/command_state/pending_response_registries.h"
#include "bench_invoke.h"
#include "bench_report.h"
#include "conversation_json.h"
#include "fake_gateway_path.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/supervisor.h"
#include "platform/spawn.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "shell/headless_shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;


std::string command_id(std::size_t n) { return "cmd_desktop_session_display_content_1_" + std::to_string(n); }

Json frame_of(std::size_t n, Json const& params)
{
    return Json{{"type", "command"},
                {"commandId", command_id(n)},
                {"payload", {{"name", "session.display.content"}, {"params", params}}}};
}

struct Result {
    double frames_per_second = 0;
    double median_us = 0;
    double p99_us = 0;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Samples {
    std::vector<double> round_trip_us;
    std::size_t frames = 0;
    Clock::duration busy{};

    void add(Samples const& more)
    {
        round_trip_us.insert(round_trip_us.end(), more.round_trip_us.begin(), more.round_trip_us.end());
        frames += more.frames;
        busy += more.busy;
    }

    Result result()
    {
        std::sort(round_trip_us.begin(), round_trip_us.end());
        return Result{.frames_per_second = double(frames) / std::chrono::duration<double>(busy).count(),
                      .median_us = round_trip_us[round_trip_us.size() / 2],
                      .p99_us = round_trip_us[std::min(round_trip_us.size() - 1, round_trip_us.size() * 99 / 100)]};
    }
};

// One round of each kind, into `into`.
template <class Side>
void measure_round(Side& side, Json const& params, std::size_t round_trips, std::size_t in_flight, Samples& into)
{
    side.round_trips(params, round_trips, into.round_trip_us);
    into.busy += side.throughput(params, in_flight);
    into.frames += in_flight;
}

// ---- the Gateway runtime ------------------------------------------------------------------------------------

class RuntimeUnderTest {
public:
    RuntimeUnderTest()
    {
        ::setenv("KELVO_GATEWAY_STDIO_PATH", bench_gateway::FAKE_GATEWAY.c_str(), 1);
        ::setenv("KELVO_NODE_BINARY", bench_invoke::node_binary().c_str(), 1);
        ::setenv("FAKE_GATEWAY_ECHO", "1", 1);
        m_shell = std::make_unique<shell::HeadlessShell>(runtime::Runtime::create(), [](Json const&) {});
        m_app = gateway_runtime::GatewayApp{.shell = m_shell.get(), .state = &m_state};
        gateway_runtime::spawn_gateway_runtime_supervisor(m_app);
        auto const deadline = Clock::now() + 30s;
        while (m_state.snapshot().status != "ready") {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "the Gateway did not become ready\n");
                std::exit(1);
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    ~RuntimeUnderTest()
    {
        (void)gateway_runtime::stop_gateway_runtime_supervisor(m_app);
        m_shell->runtime().shutdown();
    }

    // Appends one sample per round trip, one frame at a time.
    void round_trips(Json const& params, std::size_t count, std::vector<double>& samples)
    {
        auto& registry = command_state::pending_session_response_state();
        for (std::size_t i = 0; i < count; ++i) {
            auto frame = frame_of(m_next, params);
            auto id = command_id(m_next++);
            auto [sender, receiver] = runtime::make_reply_slot<command_state::SessionResponse>();
            (void)registry.insert(id, std::move(sender));
            auto const began = Clock::now();
            bool const dispatched = gateway_runtime::dispatch_gateway_frame(m_state, std::move(frame)).has_value();
            auto const reply = dispatched ? std::optional(receiver.wait_for(30s)) : std::nullopt;
            samples.push_back(micros(Clock::now() - began));
            if (!reply || !*reply || !**reply) {
                std::fprintf(stderr, "round trip %zu failed\n", i);
                std::exit(1);
            }
        }
    }

    // How long `count` frames take with all of them in flight.
    Clock::duration throughput(Json const& params, std::size_t count)
    {
        auto& registry = command_state::pending_session_response_state();
        std::vector<Json> frames;
        std::vector<runtime::ReplyReceiver<command_state::SessionResponse>> receivers;
        std::vector<command_state::SessionResponse> replies;
        replies.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            frames.push_back(frame_of(m_next, params));
            auto [sender, receiver] = runtime::make_reply_slot<command_state::SessionResponse>();
            (void)registry.insert(command_id(m_next++), std::move(sender));
            receivers.push_back(std::move(receiver));
        }
        auto const began = Clock::now();
        std::jthread producer([&] {
            for (auto& frame : frames) {
                if (auto dispatched = gateway_runtime::dispatch_gateway_frame(m_state, std::move(frame)); !dispatched) {
                    std::fprintf(stderr, "dispatch failed: %s\n", dispatched.error().c_str());
                    std::exit(1);
                }
            }
        });
        for (auto& receiver : receivers) {
            auto reply = receiver.wait_for(60s);
            if (!reply || !*reply) {
                std::fprintf(stderr, "throughput reply missing\n");
                std::exit(1);
            }
            replies.push_back(std::move(*reply));
        }
        return Clock::now() - began;
    }

private:
    gateway_runtime::GatewayRuntimeState m_state;
    std::unique_ptr<shell::HeadlessShell> m_shell;
    gateway_runtime::GatewayApp m_app;
    std::size_t m_next = 0;
};

// ---- the floor: the same lines over plain pipes ------------------------------------------------------------------

class PipeFloor {
public:
    PipeFloor()
    {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            std::exit(1);
        std::string const node = bench_invoke::node_binary();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::setenv("FAKE_GATEWAY_ECHO", "1", 1);
            ::execl(node.c_str(), node.c_str(), bench_gateway::FAKE_GATEWAY.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_in = to_child[1];
        m_out = from_child[0];
        (void)read_line(); // the ready frame
    }
    ~PipeFloor()
    {
        ::close(m_in);
        ::close(m_out);
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }

    void round_trips(Json const& params, std::size_t count, std::vector<double>& samples)
    {
        for (std::size_t i = 0; i < count; ++i) {
            auto line = frame_of(m_next++, params).dump() + "\n";
            auto const began = Clock::now();
            write_all(line);
            auto const reply = read_line();
            samples.push_back(micros(Clock::now() - began));
        }
    }

    Clock::duration throughput(Json const& params, std::size_t count)
    {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count; ++i)
            lines.push_back(frame_of(m_next++, params).dump() + "\n");
        auto const began = Clock::now();
        std::jthread writer([&] {
            for (auto const& line : lines)
                write_all(line);
        });
        std::vector<std::string> replies;
        replies.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            replies.push_back(read_line());
        return Clock::now() - began;
    }

private:
    void write_all(std::string const& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto wrote = ::write(m_in, bytes.data() + done, bytes.size() - done);
            if (wrote <= 0)
                std::exit(1);
            done += std::size_t(wrote);
        }
    }

    std::string read_line()
    {
        for (;;) {
            auto feed = m_buffer.find('\n', m_scanned);
            if (feed != std::string::npos) {
                std::string line = m_buffer.substr(0, feed);
                m_buffer.erase(0, feed + 1);
                m_scanned = 0;
                return line;
            }
            m_scanned = m_buffer.size();
            char chunk[65536];
            auto got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                std::exit(1);
            m_buffer.append(chunk, std::size_t(got));
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::size_t m_scanned = 0;
    std::size_t m_next = 0;
};

// Each round's figures of both sides, as pairs.
struct PairedResults {
    bench_report::PairedRounds throughput;
    bench_report::PairedRounds round_trip;
    Result ours;
    Result floor;
};

void report(char const* label, char const* id, double round_trip_target, PairedResults const& results)
{
    std::printf("%s\n", label);
    std::printf("  throughput   runtime %10.0f frames/s   floor %10.0f frames/s\n", results.ours.frames_per_second,
                results.floor.frames_per_second);
    std::printf("  round trip   runtime median %9.1f us p99 %9.1f us   floor median %9.1f us p99 %9.1f us\n",
                results.ours.median_us, results.ours.p99_us, results.floor.median_us, results.floor.p99_us);
    std::string const prefix = std::string("gateway.") + id;
    bench_report::row(prefix + ".throughput", "pipe echo floor", results.throughput, bench_report::Better::Higher, 0.9);
    bench_report::row(prefix + ".round_trip", "pipe echo floor (median)", results.round_trip,
                      bench_report::Better::Lower, round_trip_target);
}

} // namespace

int main(int argc, char** argv)
{
    // NB: A first argument that is a count is the pairs; the size, if any, comes after it.
    bool const counted = argc > 1 && std::atoi(argv[1]) > 0;
    auto const plan = counted ? bench_report::plan_from_arguments(argc, argv) : bench_report::PairPlan{};
    std::string_view const only = argc > (counted ? 2 : 1) ? argv[counted ? 2 : 1] : "";
    char home_pattern[] = "/tmp/kelvo-bench-gateway-XXXXXX";
    if (!::mkdtemp(home_pattern))
        return 1;
    ::setenv("HOME", home_pattern, 1); // the runtime's log records go to a throw-away home
    {
        RuntimeUnderTest runtime_under_test;
        PipeFloor floor;
        struct Size {
            char const* label;
            char const* id;
            std::size_t bytes;
            std::size_t round_trips; // of each side in each pair
            std::size_t in_flight;
            double round_trip_target; // the runtime's median over the floor's, at most
        };
        // NB: The two sides take turns in short rounds, each going first in every other round, so that a change in
        // the machine's speed during the run (other load, frequency) reaches both alike.
        for (auto const& size : {Size{"1 KiB frames", "small", 1024, 222, 2222, 1.6},
                                Size{"1 MiB frames", "large", 1 << 20, 10, 22, 1.25}}) {
            if ((only == "small" && size.bytes > 1024) || (only == "large" && size.bytes <= 1024))
                continue;
            Json const params = size.bytes <= 1024 ? Json{{"blob", std::string(size.bytes, 'x')}}
                                                 : bench_gateway::conversation_json(size.bytes);
            std::printf("%s: params of %zu bytes\n", size.label, params.dump().size());
            Samples ours;
            Samples floor_samples;
            PairedResults results;
            // The warming round is smaller, so neither side pays for first use (JIT, allocator, page faults) in
            // the numbers.
            bench_report::take_pairs(plan, {&results.throughput, &results.round_trip}, [&](int round) {
                auto const round_trips = round > 0 ? size.round_trips : 10;
                auto const in_flight = round > 0 ? size.in_flight : 10;
                Samples ours_now;
                Samples floor_now;
                if (round % 2 == 0)
                    measure_round(floor, params, round_trips, in_flight, floor_now);
                measure_round(runtime_under_test, params, round_trips, in_flight, ours_now);
                if (round % 2 != 0)
                    measure_round(floor, params, round_trips, in_flight, floor_now);
                if (round <= 0)
                    return true;
                ours.add(ours_now);
                floor_samples.add(floor_now);
                auto const ours_result = ours_now.result();
                auto const floor_result = floor_now.result();
                results.throughput.add(round, ours_result.frames_per_second, floor_result.frames_per_second);
                results.round_trip.add(round, ours_result.median_us, floor_result.median_us);
                return true;
            });
            results.ours = ours.result();
            results.floor = floor_samples.result();
            report(size.label, size.id, size.round_trip_target, results);
        }
    }
    std::error_code ignored;
    fs::remove_all(home_pattern, ignored);
    return 0;
}
