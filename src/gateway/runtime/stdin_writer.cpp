#include "gateway/runtime/stdin_writer.h"

#include "gateway/runtime/frame_accessors.h"
#include "runtime/blocking_scope.h"
#include "support/json.h"
#include "support/str_cat.h"

#include <algorithm>

namespace gateway_runtime {

GatewayStdinFrameMeta parse_gateway_stdin_frame_meta(std::string_view text)
{
    Json frame = Json::parse(text, nullptr, false);
    if (frame.is_discarded())
        return {};
    return GatewayStdinFrameMeta{
        .frame_type = string_member(&frame, "type"),
        .command = string_member(find_member(&frame, "payload"), "name"),
        .command_id = string_member(&frame, "commandId"),
    };
}

std::expected<void, WriteFailure> write_all(platform_process::PipeEnd const& pipe, std::string_view bytes,
                                            std::optional<std::chrono::milliseconds> limit, int stop_fd)
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit)
        deadline = std::chrono::steady_clock::now() + *limit;
    while (!bytes.empty()) {
        auto wrote = platform_process::write_some(pipe, bytes);
        if (!wrote)
            return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::Failed, .text = wrote.error().message()});
        if (!wrote->would_block && wrote->bytes == 0)
            return std::unexpected(
                WriteFailure{.kind = WriteFailure::Kind::Failed, .text = "failed to write whole buffer"});
        bytes.remove_prefix(wrote->bytes);
        if (bytes.empty())
            break;

        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left->count() <= 0)
                return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::TimedOut, .text = {}});
        }
        platform_process::WaitItem const items[] = {{.fd = pipe.fd(), .write = true}, {.fd = stop_fd, .write = false}};
        std::expected<std::vector<bool>, SystemError> ready;
        {
            runtime::BlockingScope waiting;
            ready = platform_process::wait_ready(items, left);
        }
        if (!ready)
            return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::Failed, .text = ready.error().message()});
        if ((*ready)[1])
            return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::Stopped, .text = {}});
        if (!(*ready)[0])
            return std::unexpected(WriteFailure{.kind = WriteFailure::Kind::TimedOut, .text = {}});
    }
    return {};
}

static std::string meta_fields(std::string_view text)
{
    auto const meta = parse_gateway_stdin_frame_meta(text);
    return str_cat("frame_type=", meta.frame_type.value_or("unknown"), ", command=", meta.command.value_or("unknown"),
                   ", commandId=", meta.command_id.value_or("unknown"));
}

static std::string failure_text(WriteFailure const& failure)
{
    return failure.kind == WriteFailure::Kind::Stopped ? std::string(SUPERVISOR_STOPPED) : failure.text;
}

std::expected<void, std::string> write_gateway_command_frame(platform_process::PipeEnd const& stdin_pipe,
                                                             std::string_view text,
                                                             std::chrono::milliseconds step_limit, int stop_fd)
{
    std::size_t const total = text.size();
    std::size_t written = 0;
    bool newline_written = false;
    // NB: A frame that fits one chunk goes out with its line feed in one system call when the pipe has room, so
    // the child wakes once per frame; whatever that call leaves over takes the step-by-step path below.
    if (total <= STDIN_CHUNK_BYTES) {
        std::string line;
        line.reserve(total + 1);
        line.append(text).push_back('\n');
        auto wrote = platform_process::write_some(stdin_pipe, line);
        if (wrote && !wrote->would_block) {
            written = std::min(wrote->bytes, total);
            newline_written = wrote->bytes == total + 1;
        }
    }
    while (written < total) {
        std::size_t const end = std::min(written + STDIN_CHUNK_BYTES, total);
        auto wrote = write_all(stdin_pipe, text.substr(written, end - written), step_limit, stop_fd);
        if (!wrote && wrote.error().kind == WriteFailure::Kind::TimedOut)
            return std::unexpected(str_cat("Gateway stdin write timed out (bytes_written=", written, "/", total, ", ",
                                           meta_fields(text), ")"));
        if (!wrote)
            return std::unexpected(failure_text(wrote.error()));
        written = end;
    }
    if (newline_written)
        return {};
    auto newline = write_all(stdin_pipe, "\n", step_limit, stop_fd);
    if (!newline && newline.error().kind == WriteFailure::Kind::TimedOut)
        return std::unexpected(
            str_cat("Gateway stdin write timed out (trailing newline, ", meta_fields(text), ")"));
    if (!newline)
        return std::unexpected(failure_text(newline.error()));
    // NB: A pipe descriptor keeps no buffer of ours, so there is nothing to flush: the bytes are with the kernel.
    return {};
}

} // namespace gateway_runtime
