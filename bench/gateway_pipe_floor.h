// The floor of the benches that time a waited Gateway reply: the fake Gateway, started as kelvo-invoke starts it,
// sent one command frame over plain pipes and its reply line read, with no JSON work of its own.
#pragma once

#include "bench_invoke.h"
#include "bench_report.h"
#include "fake_gateway_path.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bench_gateway {

class PipeFloor {
public:
    // The fake under `script`, once it has written its ready frame.
    static std::optional<PipeFloor> start(std::filesystem::path const& script)
    {
        auto piped = bench_invoke::spawn_piped(bench_invoke::node_binary(), {FAKE_GATEWAY.string()},
                                               {{"FAKE_GATEWAY_SCRIPT", script.string()}});
        if (!piped)
            return std::nullopt;
        PipeFloor floor(std::move(piped->child), std::move(piped->input), std::move(piped->output));
        if (floor.m_output.read_line(std::chrono::seconds(30)).status != gateway_runtime::LineStatus::Line)
            return std::nullopt; // the ready frame
        return floor;
    }

    // Milliseconds from the frame's first byte to its reply in hand: `payload` is the frame's payload as JSON
    // text, and the reply counts only when it holds `marker`; negative when no such reply came.
    double round_trip(std::string_view payload, std::string_view marker)
    {
        auto const frame = R"({"type":"command","commandId":"floor-)" + std::to_string(++m_next) + R"(","payload":)"
            + std::string(payload) + "}\n";
        auto const start = std::chrono::steady_clock::now();
        if (!gateway_runtime::write_all(m_input, frame, std::chrono::seconds(30)))
            return -1;
        auto const reply = m_output.read_line(std::chrono::seconds(60));
        double const took = bench_report::milliseconds_since(start);
        bool const whole = reply.status == gateway_runtime::LineStatus::Line
            && reply.text.find(marker) != std::string_view::npos;
        return whole ? took : -1;
    }

private:
    PipeFloor(platform_process::ChildProcess child, platform_process::PipeEnd input, platform_process::PipeEnd output)
        : m_child(std::move(child)), m_input(std::move(input)), m_output(std::move(output))
    {
    }

    platform_process::ChildProcess m_child;
    platform_process::PipeEnd m_input;
    gateway_runtime::GatewayLineReader m_output;
    std::uint64_t m_next = 0;
};

} // namespace bench_gateway
