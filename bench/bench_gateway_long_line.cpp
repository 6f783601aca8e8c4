// One 50 MiB reply line from the Gateway through the backend's reader and answer path, next to Node.js doing the
// least a peer must: JSON.parse of the line and JSON.stringify of the value.
//
// The backend's side, timed from the first byte written to the answer text in hand: the line comes over a pipe
// (a writer thread plays the Gateway) into the Gateway line reader, is parsed as a frame, resolves a waiting
// configuration read through its registry, and the answer is serialised as the caller receives it; the frame's
// page event (`gateway:frame`) is built and serialised as well, both written out in pieces as kelvo-invoke writes
// its lines. Node's side is timed inside node, around parse and stringify only. A warming run, then pairs in
// turn (bench_report::take_pairs); both median times, the median of the pairs' ratios, the backend's peak memory
// growth over its first run and the summary row are printed.
// Usage: bench_gateway_long_line [MiB]   (50 by default; needs node on PATH)
#include "core/command_state/pending_response_registries.h"
#include "bench_report.h"
#include "gateway/runtime/frame_event.h"
#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/line_reader.h"
#include "gateway/runtime/reply_resolution.h"
#include "platform/spawn.h"
#include "support/json.h"
#include "support/ready_json.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char const* COMMAND_ID = "cmd_desktop_config_get_bench_1";

std::string reply_line(std::size_t bytes)
{
    std::string line = std::string(R"({"type":"result","commandId":")") + COMMAND_ID + R"(","payload":{"ok":true,"data":{"blob":")";
    line.append(bytes, 'x');
    line += "\"}}}\n";
    return line;
}

void write_everything(int fd, std::string const& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
}

// A figure of /proc/self/status in KiB (VmRSS, VmHWM), 0 when unreadable.
std::size_t status_kib(std::string const& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string entry; std::getline(status, entry);) {
        if (entry.starts_with(field + ":"))
            return std::strtoul(entry.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

// Resets the peak figure to the current size, so the peak read later is the run's own (Linux 4.0 and later).
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Milliseconds from the first byte written to the serialised answer and event; their size, 0 when it went wrong.
std::pair<double, std::size_t> run_backend(std::string const& line)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {0, 0};
    gateway_runtime::GatewayLineReader reader{platform_process::PipeEnd(fds[0])};
    auto [sender, receiver] = runtime::make_reply_slot<command_state::ConfigResponse>();
    if (!command_state::pending_config_response_state().insert(COMMAND_ID, std::move(sender)))
        return {0, 0};

    auto const began = Clock::now();
    std::thread writer([&] { write_everything(fds[1], line); });
    // As the stream loop reads: fill while the output is readable, take the line as a view into the reader.
    while (!reader.has_pending()) {
        platform_process::WaitItem const items[] = {{.fd = reader.fd(), .write = false}};
        if (!platform_process::wait_ready(items, std::nullopt))
            break;
        reader.fill();
    }
    auto const view = reader.take_pending();
    std::size_t answer_size = 0;
    if (view.status == gateway_runtime::LineStatus::Line) {
        gateway_runtime::ParsedFrame parsed{.frame = gateway_runtime::parse_gateway_frame(view.text).value(),
                                            .ready_data = std::nullopt};
        reader.release_taken_line();
        // As the frame router does: the answer's text is made once, the event written with it, then answered.
        auto const shared = gateway_runtime::share_gateway_reply_answer(parsed);
        if (shared && parsed.ready_data) {
            auto event = gateway_runtime::frame_event_with_data(1, parsed.frame, *parsed.ready_data);
            parsed.ready_data.reset();
            std::size_t const event_size = event.payload.text().size();
            gateway_runtime::resolve_gateway_shared_answer(*shared, std::move(event.data));
            auto reply = receiver.wait_for(std::chrono::seconds(5));
            if (reply && *reply) {
                auto const answer = ready_json::take_answer(std::move(**reply));
                // As kelvo-invoke writes an answer of ready text: {"id":1,"ok":TEXT}.
                answer_size = std::get<ReadyJson>(answer).text().size() + 13 + event_size;
            }
        }
    }
    auto const elapsed = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    writer.join();
    return {elapsed, answer_size};
}

// Writes the line and Node's script into `folder` once, for every run of run_node.
void write_node_peer(std::filesystem::path const& folder, std::string const& line)
{
    std::ofstream(folder / "line.json", std::ios::binary) << line;
    std::ofstream(folder / "peer.mjs") << "import { readFileSync } from 'node:fs';\n"
                                          "const text = readFileSync(process.argv[2], 'utf8');\n"
                                          "const began = process.hrtime.bigint();\n"
                                          "const value = JSON.parse(text);\n"
                                          "const back = JSON.stringify(value);\n"
                                          "const ms = Number(process.hrtime.bigint() - began) / 1e6;\n"
                                          "console.log(back.length > 0 ? ms : -1);\n";
}

// Node's parse and stringify of the line, in milliseconds as node measures them; negative when node failed.
double run_node(std::filesystem::path const& folder)
{
    auto const output = folder / "peer.out";
    std::string const command = "node '" + (folder / "peer.mjs").string() + "' '" + (folder / "line.json").string()
        + "' > '" + output.string() + "'";
    if (std::system(command.c_str()) != 0)
        return -1;
    std::ifstream in(output);
    double ms = -1;
    in >> ms;
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    auto const folder = bench_report::work_folder("gateway-long-line");
    std::string const line = reply_line(mib << 20);

    reset_peak();
    std::size_t const before_kib = status_kib("VmRSS");
    bench_report::PairedRounds kept;
    std::size_t peak_kib = 0;
    std::size_t answer_size = 0;
    double node_ms = 0;
    write_node_peer(folder, line);
    bench_report::take_pairs({}, {&kept}, [&](int round) {
        auto const [backend_ms, size] = run_backend(line);
        if (round == 0)
            peak_kib = status_kib("VmHWM");
        answer_size = size;
        node_ms = run_node(folder);
        if (answer_size == 0 || node_ms <= 0)
            return false;
        kept.add(round, backend_ms, node_ms);
        return true;
    });
    std::printf("reply line: %zu MiB\nbackend reader and answer: %.1f ms (answer and event %zu bytes)\n"
                "backend peak memory growth (first run): %.1f MiB\nnode parse + stringify: %.1f ms (medians of %zu pairs)\n",
                mib, kept.our_median(), answer_size, peak_kib > before_kib ? (peak_kib - before_kib) / 1024.0 : 0.0,
                kept.peer_median(), kept.pairs());
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (answer_size == 0)
        return bench_report::missed("gateway.long_line", "node", bench_report::Better::Lower, 5.0, "no answer"), 1;
    if (node_ms <= 0)
        return bench_report::missed("gateway.long_line", "node", bench_report::Better::Lower, 5.0, "node failed"), 1;
    std::printf("ratio: %.2fx (target <= 5x, and at most 1500 ms: %s)\n", kept.ratio(),
                kept.our_median() <= 1500 ? "met" : "missed");
    bench_report::row("gateway.long_line", "node", kept, bench_report::Better::Lower, 5.0);
    return 0;
}
