#include "gateway/runtime/stream_loop.h"

#include "core/command_state/pending_response_registries.h"
#include "gateway/runtime/child_termination.h"
#include "gateway/runtime/events.h"
#include "gateway/runtime/exit_status.h"
#include "gateway/runtime/gateway_log.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/stdin_writer.h"
#include "gateway/runtime/stdout_lines.h"
#include "runtime/blocking_scope.h"
#include "support/str_cat.h"

#include <array>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace gateway_runtime {

namespace {

enum class Source { Stdout, Commands, Restarts };
constexpr std::array<Source, 3> SOURCES = {Source::Stdout, Source::Commands, Source::Restarts};

struct Ready {
    Source source = Source::Stdout;
    LineView line = {};
    Received<std::string> item = {};
    std::size_t written = 0;              // of a command frame a sender began
    std::unique_lock<std::mutex> hold {}; // of the lane, while a command frame is written
};

// How the loop ended: with a restart reason or without one.
struct StreamEnd {
    std::optional<std::string> reason = std::nullopt;
};

class StreamLoop {
public:
    StreamLoop(GatewayApp const& app, GatewayStream& stream)
        : m_app(app), m_stream(stream), m_random(std::random_device{}())
    {
    }

    StreamEnd run();

private:
    std::optional<Ready> next_ready();
    std::optional<Ready> check(Source source);
    [[nodiscard]] bool wait_for_any();
    [[nodiscard]] bool stop_requested() const { return gateway_stop_requested(m_app); }
    [[nodiscard]] int stop_fd() const { return gateway_stop_fd(m_app); }
    std::optional<StreamEnd> handle(Ready&& ready);
    std::optional<StreamEnd> write_command(std::string const& text, std::size_t written);

    GatewayApp const& m_app;
    GatewayStream& m_stream;
    std::minstd_rand m_random;
    bool m_commands_open = true;
};

std::optional<Ready> StreamLoop::check(Source source)
{
    switch (source) {
    case Source::Stdout:
        if (!m_stream.reader.has_pending())
            return std::nullopt;
        return Ready{.source = source, .line = m_stream.reader.take_pending(), .item = {}, .written = 0, .hold = {}};
    case Source::Commands: {
        // NB: The lane is held from taking the frame to the end of its write, so no sender's frame slips in between.
        auto hold = m_stream.lane.hold();
        if (auto partial = m_stream.lane.take_partial(hold))
            return Ready{.source = source,
                         .line = {},
                         .item = {.item = std::move(partial->text), .closed = false},
                         .written = partial->written,
                         .hold = std::move(hold)};
        if (!m_commands_open || m_stream.lane.sender_writing(hold))
            return std::nullopt;
        auto received = m_stream.commands.try_receive();
        if (!received.item && !received.closed)
            return std::nullopt;
        if (received.item)
            m_stream.lane.note_taken(hold);
        return Ready{.source = source, .line = {}, .item = std::move(received), .written = 0, .hold = std::move(hold)};
    }
    case Source::Restarts: {
        auto received = m_stream.restarts.try_receive();
        if (!received.item && !received.closed)
            return std::nullopt;
        return Ready{.source = source, .line = {}, .item = std::move(received), .written = 0, .hold = {}};
    }
    }
    std::unreachable();
}

// Each pass starts at a random source, so a busy one cannot starve the others.
std::optional<Ready> StreamLoop::next_ready()
{
    std::size_t const start = std::uniform_int_distribution<std::size_t>(0, SOURCES.size() - 1)(m_random);
    for (std::size_t offset = 0; offset < SOURCES.size(); ++offset) {
        if (auto ready = check(SOURCES[(start + offset) % SOURCES.size()]))
            return ready;
    }
    return std::nullopt;
}

// Waits until the output, a queue or a stop request has news. False when the wait itself failed.
bool StreamLoop::wait_for_any()
{
    platform_process::WaitItem const items[] = {
        {.fd = m_stream.reader.fd(), .write = false},
        {.fd = m_stream.queue_wakeup.fd(), .write = false},
        {.fd = stop_fd(), .write = false},
    };
    std::expected<std::vector<bool>, SystemError> ready;
    {
        runtime::BlockingScope waiting;
        ready = platform_process::wait_ready(items, std::nullopt);
    }
    if (!ready) {
        log_warn(str_cat("Gateway stream wait failed: ", ready.error().message()));
        return false;
    }
    if ((*ready)[0])
        m_stream.reader.fill();
    // NB: A signal that raced with the last clear can leave the wake-up ready with nothing pending; reading it
    // now keeps the next wait from returning at once.
    if ((*ready)[1])
        m_stream.queue_wakeup.drain();
    return true;
}

std::optional<StreamEnd> StreamLoop::write_command(std::string const& text, std::size_t written)
{
    // NB: While the frame waits for room the child's answers are read on, so a child that writes as it reads
    // never stalls on its output while we wait for its input.
    auto wrote = write_gateway_command_frame(m_stream.stdin_pipe, text, gateway_timings(m_app).stdin_write, stop_fd(),
                                             written, &m_stream.reader);
    if (wrote)
        return std::nullopt;
    if (stop_requested())
        return StreamEnd{};
    auto message = str_cat("Gateway stdin command write failed: ", wrote.error());
    log_warn(message);
    update_gateway_state(m_app, [&](GatewayRuntimeState& state) { state.mark_unavailable(message); });
    emit_gateway_event(m_app, "gateway:failed",
                       OrderedJson{{"status", "failed"}, {"pid", m_stream.pid}, {"error", message}});
    return StreamEnd{.reason = std::move(message)};
}

std::optional<StreamEnd> StreamLoop::handle(Ready&& ready)
{
    switch (ready.source) {
    case Source::Stdout:
        if (handle_gateway_stdout_line(m_app, m_stream.pid, ready.line, &m_stream.reader))
            return std::nullopt;
        return StreamEnd{};
    case Source::Commands:
        if (ready.item.closed) {
            // Frames queued before the last sender went have all been written by now.
            m_commands_open = false;
            return std::nullopt;
        }
        return write_command(*ready.item.item, ready.written);
    case Source::Restarts:
        if (ready.item.closed)
            return StreamEnd{};
        return StreamEnd{.reason = std::move(ready.item.item)};
    }
    std::unreachable();
}

StreamEnd StreamLoop::run()
{
    bool cleared = false;
    for (;;) {
        if (stop_requested())
            return StreamEnd{};
        auto ready = next_ready();
        if (ready) {
            cleared = false;
            if (auto end = handle(std::move(*ready)))
                return std::move(*end);
            continue;
        }
        // NB: The wake-up is cleared and the queues looked at once more before waiting, so an item queued between
        // the first look and the clear is not left waiting for the next wake-up.
        if (!cleared) {
            m_stream.queue_wakeup.clear();
            cleared = true;
            continue;
        }
        cleared = false;
        if (!wait_for_any())
            return StreamEnd{};
    }
}

} // namespace

GatewayRunOutcome read_gateway_runtime_stream(GatewayApp const& app, GatewayStream stream)
{
    auto const end = StreamLoop(app, stream).run();
    stream.lane.close();

    // Template executions that the Gateway started on this child can no longer report back to it.
    update_gateway_state(app, [&](GatewayRuntimeState& state) {
        auto handlers = state.control_handlers();
        if (handlers->cancel_executions)
            handlers->cancel_executions(stream.pid);
    });
    update_gateway_state(app, [](GatewayRuntimeState& state) { state.mark_process_stopped(); });
    // No reply can come from this child any more, so nobody waits out a time-out for one.
    command_state::fail_all_pending_responses();
    std::shared_ptr<GatewayControlHandlers const> handlers;
    update_gateway_state(app, [&](GatewayRuntimeState& state) { handlers = state.control_handlers(); });
    if (handlers) {
        for (auto const* lost : {&handlers->control_replies_lost, &handlers->verification_replies_lost})
            if (*lost)
                (*lost)();
    }

    std::string_view const stage = end.reason ? "restart_requested" : "runtime_stream_closed";
    auto reaped = terminate_and_reap_child(stream.child, &stream.job, stage, gateway_timings(app));
    set_gateway_pid(app, std::nullopt);
    if (!reaped)
        return GatewayRunOutcome{.kind = GatewayRunOutcome::Kind::Failed,
                                 .text = str_cat("gateway process child_cleanup_failed=", reaped.error())};
    auto status = format_exit_status(*reaped);
    if (end.reason)
        return GatewayRunOutcome{.kind = GatewayRunOutcome::Kind::Exited,
                                 .text = str_cat("restart_requested=", *end.reason, " ", status)};
    return GatewayRunOutcome{.kind = GatewayRunOutcome::Kind::Exited, .text = std::move(status)};
}

void request_gateway_restart(GatewayRuntimeState& state, std::string reason)
{
    auto sender = state.restart_tx();
    if (!sender)
        return;
    state.mark_send_restarting(reason);
    (void)sender->send_for(std::move(reason), state.timings().queue_send); // sent, closed or full: all fine here
}

} // namespace gateway_runtime
