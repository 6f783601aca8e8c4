// One 50 MiB reply line from the Gateway through the backend's reader and answer path, next to Node.js doing the
// least a peer must: JSON.parse of the line and JSON.stringify of the value.
//
// The backend's side, timed from the first byte written to the answer text in hand: the line comes over a pipe
// (a writer thread plays the Gateway) into the Gateway line reader, is parsed as a frame, resolves a waiting
// configuration read through its registry, and the answer is serialised as the caller receives it; the frame's
// page event (`gateway:frame`) is built and serialised as well. Node's side is timed inside node, around parse and
// stringify only. One run each; both times, the ratio and the summary row are printed.
// Usage: bench_gateway_long_line [MiB]   (50 by default; needs node on PATH)
#include "app/command_state/pending_response_registries.h"
#include "bench_report.h"
#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/line_reader.h"
#include "gateway/runtime/reply_resolution.h"
#include "platform/spawn.h"
#include "support/json.h"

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

// Milliseconds from the first byte written to the serialised answer and event; their size, 0 when it went wrong.
std::pair<double, std::size_t> run_backend(std::string const& line)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {0, 0};
    gateway_runtime::GatewayLineReader reader{platform_process::PipeEnd(fds[0])};
    auto [sender, receiver] = runtime::make_reply_slot<command_state::TextResponse>();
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
        Json frame = gateway_runtime::parse_gateway_frame(view.text);
        reader.release_taken_line();
        gateway_runtime::resolve_gateway_config_response(frame);
        auto reply = receiver.wait_for(std::chrono::seconds(5));
        if (reply && *reply) {
            std::string const answer = OrderedJson{{"id", 1}, {"ok", **reply}}.dump();
            std::string const event = OrderedJson{{"pid", 1}, {"frame", std::move(frame)}}.dump();
            answer_size = answer.size() + event.size();
        }
    }
    auto const elapsed = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    writer.join();
    return {elapsed, answer_size};
}

// Node's parse and stringify of the same line, in milliseconds as node measures them; negative when node failed.
double run_node(std::filesystem::path const& folder, std::string const& line)
{
    auto const input = folder / "line.json";
    auto const script = folder / "peer.mjs";
    auto const output = folder / "peer.out";
    std::ofstream(input, std::ios::binary) << line;
    std::ofstream(script) << "import { readFileSync } from 'node:fs';\n"
                             "const text = readFileSync(process.argv[2], 'utf8');\n"
                             "const began = process.hrtime.bigint();\n"
                             "const value = JSON.parse(text);\n"
                             "const back = JSON.stringify(value);\n"
                             "const ms = Number(process.hrtime.bigint() - began) / 1e6;\n"
                             "console.log(back.length > 0 ? ms : -1);\n";
    std::string const command = "node '" + script.string() + "' '" + input.string() + "' > '" + output.string() + "'";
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

    auto const [backend_ms, answer_size] = run_backend(line);
    double const node_ms = run_node(folder, line);
    std::printf("reply line: %zu MiB\nbackend reader and answer: %.1f ms (answer and event %zu bytes)\nnode parse + stringify: "
                "%.1f ms\n",
                mib, backend_ms, answer_size, node_ms);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (answer_size == 0)
        return bench_report::missed("gateway.long_line", "node", bench_report::Better::Lower, 5.0, "no answer"), 1;
    if (node_ms <= 0)
        return bench_report::missed("gateway.long_line", "node", bench_report::Better::Lower, 5.0, "node failed"), 1;
    std::printf("ratio: %.2fx (target <= 5x, and at most 1500 ms: %s)\n", backend_ms / node_ms,
                backend_ms <= 1500 ? "met" : "missed");
    bench_report::row("gateway.long_line", "node", backend_ms / node_ms, bench_report::Better::Lower, 5.0);
    return 0;
}
