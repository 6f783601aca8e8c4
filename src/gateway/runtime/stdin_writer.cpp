#include "gateway/runtime/stdin_writer.h"

#include "gateway/runtime/frame_accessors.h"
#include "runtime/blocking_scope.h"
#include "support/json.h"
#include "support/str_cat.h"
#include "support/strict_json.h"

#include <algorithm>

namespace gateway_runtime {

GatewayStdinFrameMeta parse_gateway_stdin_frame_meta(std::string_view text)
{
    auto const frame = strict_json::parse_outside(text);
    if (!frame)
        return {};
    return GatewayStdinFrameMeta{
        .frame_type = string_member(&*frame, "type"),
        .command = string_member(find_member(&*frame, "payload"), "name"),
        .command_id = string_member(&*frame, "commandId"),
    };
}

// Waits until the pipe has room, at most `limit` (none: as long as it takes) and no longer than until `stop_fd` is
// readable. Nothing when there is room; else why not (a limit already spent is a time-out). With `output`, the
// child's output is read into it whenever it has something, and the wait goes on until the same limit.
static std::optional<WriteFailure> wait_for_room(platform_process::PipeEnd const& pipe,
                                                 std::optional<std::chrono::milliseconds> limit, int stop_fd,
                                                 GatewayLineReader* output = nullptr)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (limit)
        deadline = Clock::now() + *limit;
    for (;;) {
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left->count() <= 0)
                return WriteFailure{.kind = WriteFailure::Kind::TimedOut, .text = {}};
        }
        bool const reading = output && output->can_fill();
        platform_process::WaitItem const items[] = {{.fd = pipe.fd(), .write = true},
                                                    {.fd = stop_fd, .write = false},
                                                    {.fd = reading ? output->fd() : -1, .write = false}};
        std::expected<std::vector<bool>, SystemError> ready;
        {
            runtime::BlockingScope waiting;
            ready = platform_process::wait_ready(items, left);
        }
        if (!ready)
            return WriteFailure{.kind = WriteFailure::Kind::Failed, .text = ready.error().message()};
        if ((*ready)[1])
            return WriteFailure{.kind = WriteFailure::Kind::Stopped, .text = {}};
        if ((*ready)[0])
            return std::nullopt;
        if (!reading || !(*ready)[2])
            return WriteFailure{.kind = WriteFailure::Kind::TimedOut, .text = {}};
        // NB: The child may be waiting for its output to drain before it reads more of ours; the lines wait in
        // the reader for the stream loop, in their order.
        output->fill();
    }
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
        if (deadline)
            left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (auto failure = wait_for_room(pipe, left, stop_fd))
            return std::unexpected(std::move(*failure));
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
                                                             std::chrono::milliseconds step_limit, int stop_fd,
                                                             std::size_t written, GatewayLineReader* output)
{
    using Clock = std::chrono::steady_clock;
    std::size_t const total = text.size();
    // The chunks of what is left are counted from where it starts; the line feed is a step of its own.
    std::size_t const base = std::min(written, total);
    auto step_of = [&](std::size_t done) {
        return done >= total ? total : base + (done - base) / STDIN_CHUNK_BYTES * STDIN_CHUNK_BYTES;
    };
    // NB: Each call hands the pipe all that is left, line feed included, so a frame the pipe has room for goes out
    // in one system call and the child wakes once; the chunks only set how long each part may take.
    std::size_t step = step_of(written);
    auto deadline = Clock::now() + step_limit;
    for (;;) {
        auto wrote = platform_process::write_some(stdin_pipe, text.substr(std::min(written, total)),
                                                  written > total ? std::string_view() : std::string_view("\n"));
        if (!wrote)
            return std::unexpected(wrote.error().message());
        if (!wrote->would_block && wrote->bytes == 0)
            return std::unexpected(std::string("failed to write whole buffer"));
        written += wrote->bytes;
        if (written > total)
            return {}; // the line feed is out; a pipe keeps no buffer of ours, so there is nothing to flush
        if (auto const now_step = step_of(written); now_step != step) {
            step = now_step;
            deadline = Clock::now() + step_limit;
        }

        auto const failure = wait_for_room(
            stdin_pipe, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), stop_fd, output);
        if (!failure)
            continue;
        if (failure->kind != WriteFailure::Kind::TimedOut)
            return std::unexpected(failure_text(*failure));
        if (written == total)
            return std::unexpected(
                str_cat("Gateway stdin write timed out (trailing newline, ", meta_fields(text), ")"));
        return std::unexpected(str_cat("Gateway stdin write timed out (bytes_written=", step, "/", total, ", ",
                                       meta_fields(text), ")"));
    }
}

} // namespace gateway_runtime
