#include "gateway/runtime/node_probe.h"

#include "gateway/runtime/child_termination.h"
#include "gateway/runtime/exit_status.h"
#include "runtime/blocking_scope.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <array>

namespace gateway_runtime {

namespace {

constexpr std::size_t VERSION_READ_BUFFER = 8192;

// Everything already written before the first line feed (or the end). Only what the pipe holds now is read, so a
// grandchild that keeps the pipe open cannot stall the probe.
std::expected<std::string, std::string> first_line_written(platform_process::PipeEnd const& output)
{
    std::string text;
    std::array<char, VERSION_READ_BUFFER> buffer{};
    for (;;) {
        auto got = platform_process::read_some(output, buffer);
        if (!got)
            return std::unexpected(str_cat("version stdout read failed: ", got.error().message()));
        if (got->would_block || got->bytes == 0)
            break;
        text.append(buffer.data(), got->bytes);
        if (text.find('\n') != std::string::npos)
            break;
    }
    auto const end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (!utf8::is_valid(text))
        return std::unexpected(std::string("version stdout read failed: stream did not contain valid UTF-8"));
    return text;
}

// The clean-up of a probe child that must not outlive its probe; the failure text when it was reaped.
std::string end_probe_child(platform_process::ChildProcess& child, std::string_view stage, std::string reaped_text,
                            GatewayRuntimeTimings const& timings)
{
    auto ended = terminate_and_reap_child(child, nullptr, stage, timings);
    if (!ended)
        return std::move(ended.error());
    return reaped_text;
}

} // namespace

bool is_node_version_text(std::string_view text)
{
    return text.size() >= 2 && text[0] == 'v' && text[1] >= '0' && text[1] <= '9';
}

std::expected<std::string, std::string> probe_node_binary(std::string const& candidate,
                                                          GatewayRuntimeTimings const& timings)
{
    auto spawned = platform_process::spawn_process(platform_process::SpawnRequest{
        .program = candidate,
        .args = {"--version"},
        .env = {},
        .stdin_stream = platform_process::ChildStream::Null,
        .stdout_stream = platform_process::ChildStream::Pipe,
        .stderr_stream = platform_process::ChildStream::Null,
    });
    if (!spawned)
        return std::unexpected(str_cat("spawn failed: ", spawned.error().message()));
    auto& child = *spawned;
    std::int32_t const pid = child.pid();

    auto output = child.take_stdout();
    if (!output)
        return std::unexpected(
            end_probe_child(child, "node_probe_stdout", "failed to capture version stdout", timings));

    std::expected<std::optional<platform_process::ExitStatus>, SystemError> waited;
    {
        runtime::BlockingScope waiting;
        waited = child.wait_for(timings.node_probe);
    }
    if (!waited)
        return std::unexpected(end_probe_child(child, "node_probe_wait_error",
                                               str_cat("wait failed: ", waited.error().message()), timings));
    if (!*waited)
        return std::unexpected(end_probe_child(
            child, "node_probe_timeout",
            str_cat("timed out after ", timings.node_probe.count(), "ms (pid=", pid, " terminated and reaped)"),
            timings));
    auto const status = **waited;

    auto line = first_line_written(*output);
    if (!line)
        return std::unexpected(std::move(line.error()));
    std::string version(string_utils::trim_white_space(*line));
    if (status.code != 0)
        return std::unexpected(str_cat("version command exited with ", format_exit_status(status)));
    if (!is_node_version_text(version))
        return std::unexpected(std::string("version command returned an invalid Node version"));
    return version;
}

} // namespace gateway_runtime
