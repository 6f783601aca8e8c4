/*
 * Keeps a Gateway child process running for the application, one run after another. The spawned
 * task enters the supervisor loop; each pass locates the script, launches a child, takes it
 * through the ready frame and the handshake, and stays in its stream until the run ends. How a run
 * ended comes back as a kind and a text, and the loop alone decides from these whether to start
 * again. The state in GatewayApp is shared with the command senders and the exit path, and it is
 * updated before the matching event goes out. At exit the stop request has to come before the
 * kill.
 */
#include "gateway/runtime/supervisor.h"

#include "core/command_state/reply_warnings.h"

#include "gateway/runtime/child_termination.h"
#include "gateway/runtime/discovery.h"
#include "gateway/runtime/events.h"
#include "gateway/runtime/exit_status.h"
#include "gateway/runtime/failure_reason.h"
#include "gateway/runtime/frame_accessors.h"
#include "gateway/runtime/frame_reader.h"
#include "gateway/runtime/gateway_launch.h"
#include "gateway/runtime/gateway_log.h"
#include "gateway/runtime/handshake.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/stderr_reader.h"
#include "gateway/runtime/stream_loop.h"
#include "logging/app_home.h"
#include "platform/inherited_processes.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"

#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>

namespace gateway_runtime {

// NB: Frames can be megabytes long. A pipe that holds a whole one lets each side move it with a few system calls
// and wake-ups instead of one per 64 KiB; when the system refuses the size, the default pipe works as well.
static void widen_frame_pipe(int fd)
{
    // 1 << 20 is 1,048,576 bytes, sixteen times 64 KiB, and the usual Linux ceiling for a process
    // without extra privileges.
    constexpr int FRAME_PIPE_BYTES = 1 << 20;
    (void)::fcntl(fd, F_SETPIPE_SZ, FRAME_PIPE_BYTES); // a refusal leaves the default size, which works
}


namespace {

GatewayRunOutcome failed(std::string text)
{
    return GatewayRunOutcome{.kind = GatewayRunOutcome::Kind::Failed, .text = std::move(text)};
}

std::optional<std::string> optional_path_text(std::optional<std::filesystem::path> const& path)
{
    if (!path)
        return std::nullopt;
    return path_text(*path);
}

// Both fields have to match: a lifecycle frame with another status does not count as ready.
bool is_ready_frame(Json const& frame) { return frame_type(frame) == "lifecycle" && frame_status(frame) == "ready"; }

// Keeps the key in the event with a JSON null when there is no value, so the event's shape stays
// the same.
Json nullable(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

// Stores the senders of the child's queues and marks it ready; a sender that no state takes is dropped here.
void publish_ready(GatewayApp const& app, CommandSender command_tx, std::shared_ptr<StdinLane> lane,
                   RestartSender restart_tx, std::uint32_t pid, std::string const& node_binary,
                   std::string const& gateway_path)
{
    // The update callback may not run when there is no state, so the senders wait in optionals.
    // std::exchange moves each one out and leaves the optional empty; one that was not taken is
    // destroyed when this function returns, which withdraws that queue's sender.
    std::optional<CommandSender> commands(std::move(command_tx));
    std::optional<RestartSender> restarts(std::move(restart_tx));
    update_gateway_state(app, [&](GatewayRuntimeState& state) {
        // Both senders are in place before the state says ready, within the same update, so a
        // ready state has queues to send to.
        state.set_command_tx(std::exchange(commands, std::nullopt), lane);
        state.set_restart_tx(std::exchange(restarts, std::nullopt));
        state.mark_ready(pid, node_binary, gateway_path);
    });
}

// Takes one launched child from its pipes to the end of its stream. Each early return goes through
// fail_gateway_start, so a child that failed to start is terminated and reaped before the loop may
// start another.
GatewayRunOutcome run_launched_child(GatewayApp const& app, GatewayLaunch& launch, std::string const& script_text,
                                     std::uint32_t attempt)
{
    auto const& timings = gateway_timings(app);
    int const stop_fd = gateway_stop_fd(app);
    auto& child = launch.child;
    // A launch without a usable Gateway pid is recorded as 0, which
    // stop_gateway_runtime_supervisor will not kill.
    std::uint32_t const pid = launch.gateway_pid > 0 ? static_cast<std::uint32_t>(launch.gateway_pid) : 0;
    // The process spawned directly can be a keeper with the Gateway below it. With child pid 4000
    // and Gateway pid 4001, pid is 4001 and keeper 4000; when both are 4001 there is no keeper to
    // record.
    auto const keeper = child.pid() > 0 && static_cast<std::uint32_t>(child.pid()) != pid
                            ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(child.pid()))
                            : std::nullopt;
    set_gateway_pid(app, pid, keeper);
    log_info(str_cat("Gateway runtime process spawned pid=", pid, " node=", launch.node_binary, " entry=", script_text));

    auto output = child.take_stdout();
    if (!output)
        return failed(fail_gateway_start(app, child, launch.job, "stdio_capture", "failed to capture Gateway stdout"));
    auto errors = child.take_stderr();
    if (!errors)
        return failed(fail_gateway_start(app, child, launch.job, "stdio_capture", "failed to capture Gateway stderr"));
    auto input = child.take_stdin();
    if (!input)
        return failed(fail_gateway_start(app, child, launch.job, "stdio_capture", "failed to capture Gateway stdin"));
    // Started before the first wait on standard output: a child that fills its error pipe would
    // block in write and might never send its ready frame.
    spawn_gateway_stderr_reader(app, pid, std::move(*errors));
    widen_frame_pipe(input->fd());
    // Has to come before the reader is built, since the output pipe is moved into it.
    widen_frame_pipe(output->fd());

    GatewayLineReader reader(std::move(*output));
    // The limit applies to each line read, not to the whole wait, so a child that keeps sending
    // other lines can take longer than ready_read. The frame is kept for the gateway:ready event
    // below.
    auto ready = read_until_gateway_frame(reader, timings.ready_read, is_ready_frame, stop_fd);
    if (!ready)
        return failed(fail_gateway_start(app, child, launch.job, "ready", ready.error()));

    // Steps run strictly one after another, each waiting for its reply on the same reader. The
    // queues are not published yet, so no command frame can mix with these requests. The first
    // step that fails ends the run with its own stage name in the text.
    for (auto const& step : HANDSHAKE_STEPS) {
        auto data = request_handshake_command(reader, *input, step.command, step.command_id, timings.handshake_read,
                                              stop_fd);
        if (!data)
            return failed(fail_gateway_start(app, child, launch.job, step.stage, data.error()));
        update_gateway_state(app, [&](GatewayRuntimeState& state) { state.mark_control_plane_data(step.command, *data); });
        emit_gateway_data_event(app, step.event, pid, *data);
    }

    // One wake-up serves both queues and the lane, so the stream can wait on a single descriptor
    // for all three beside the child's output.
    auto queue_wakeup = std::make_shared<platform_process::Wakeup>();
    auto commands = make_channel<std::string>(COMMAND_QUEUE_CAPACITY, queue_wakeup);
    auto restarts = make_channel<std::string>(RESTART_QUEUE_CAPACITY, queue_wakeup);
    auto lane = std::make_shared<StdinLane>(*input, queue_wakeup);
    // From here other threads can send commands. The receivers stay in this function and are read
    // by the stream.
    publish_ready(app, std::move(commands.sender), lane, std::move(restarts.sender), pid, launch.node_binary,
                  script_text);

    std::optional<std::string> instance_id;
    if (app.state)
        instance_id = app.state->snapshot().runtime_instance_id;
    emit_gateway_event(app, "gateway:ready",
                       OrderedJson{{"status", "ready"},
                            {"runtimeInstanceId", nullable(instance_id)},
                            {"attempt", attempt},
                            {"pid", pid},
                            {"nodeBinary", launch.node_binary},
                            {"gatewayPath", script_text},
                            {"frame", *ready}});

    // The struct refers to locals of this function, which works because the call returns only when
    // the stream has ended. The lane is also held by the state, so it can outlive the run as an
    // object, but the stream closes it.
    return read_gateway_runtime_stream(app, GatewayStream{
                                                .reader = reader,
                                                .stdin_pipe = *input,
                                                .commands = commands.receiver,
                                                .restarts = restarts.receiver,
                                                .queue_wakeup = *queue_wakeup,
                                                .lane = *lane,
                                                .pid = pid,
                                                .child = child,
                                                .job = launch.job,
                                            });
}

// Gives up for good: the Gateway stays down until the application starts again.
void stop_restarting(GatewayApp const& app, std::uint32_t attempts, std::string const& message,
                     std::string const& reason)
{
    update_gateway_state(app, [&](GatewayRuntimeState& state) { state.mark_failed(attempts, message); });
    log_error(message);
    emit_gateway_event(app, "gateway:restartFailed",
                       OrderedJson{{"status", "failed"}, {"attempts", attempts}, {"message", message}, {"reason", reason}});
}

// The counter holds the ended runs of this supervisor and is never reset, so a run that reached
// ready uses up a restart just like one that failed to start.
void run_supervisor_loop(GatewayApp const& app)
{
    auto const& timings = gateway_timings(app);
    std::uint32_t counter = 0;
    std::string last_reason;
    log_info("Gateway runtime supervisor loop started");
    for (;;) {
        // Checked at the head of each pass because a stop can arrive during the back-off sleep,
        // which it cuts short.
        if (gateway_stop_requested(app))
            return;
        update_gateway_state(app, [&](GatewayRuntimeState& state) { state.mark_starting(counter); });
        emit_gateway_event(app, "gateway:starting", OrderedJson{{"status", "starting"}, {"attempt", counter}});
        auto outcome = start_gateway_runtime_once(app, counter);
        // A run that the application's exit cut short is nobody's business any more.
        if (gateway_stop_requested(app))
            return;

        // Kept for the gateway:restartFailed event; the state, the log and the failed and exited
        // events take the full outcome text.
        last_reason = gateway_public_failure_reason(outcome.text);
        // Raised after the run: the first run starts as attempt 0, and its end is reported as 1,
        // the number of the restart that would follow.
        ++counter;
        if (outcome.kind == GatewayRunOutcome::Kind::Failed) {
            // Recognised from the text alone, so the wording that fail_gateway_start and the
            // stream give a failed cleanup is part of the contract with this check.
            bool const cleanup_failed = gateway_child_cleanup_failed(outcome.text);
            update_gateway_state(app, [&](GatewayRuntimeState& state) { state.mark_failed(counter, outcome.text); });
            log_warn(str_cat("Gateway runtime process failed, scheduling restart attempt=", counter,
                             " error=", outcome.text));
            emit_gateway_event(app, "gateway:failed",
                               OrderedJson{{"status", "failed"}, {"attempt", counter}, {"error", outcome.text}});
            // A child that could not be reaped may still be there, and another start would put a
            // second Gateway beside it. The back-off is skipped and the interface gets
            // gateway:restartFailed right after gateway:failed.
            if (cleanup_failed) {
                stop_restarting(app, counter,
                                str_cat("Gateway runtime restart stopped after ", counter,
                                        " attempt(s) because process cleanup failed"),
                                last_reason);
                return;
            }
        } else {
            update_gateway_state(app, [&](GatewayRuntimeState& state) { state.mark_exited(counter, outcome.text); });
            log_warn(str_cat("Gateway runtime process exited, scheduling restart attempt=", counter,
                             " reason=", outcome.text));
            emit_gateway_event(app, "gateway:exited",
                               OrderedJson{{"status", "exited"}, {"attempt", counter}, {"reason", outcome.text}});
        }

        // With the default timings, counters 1 to 5 give 500, 1000, 2000, 5000 and 5000 ms. The
        // sixth ended run gets no delay and ends the supervisor, so there are at most six runs.
        auto delay = gateway_restart_delay(counter, timings);
        if (!delay) {
            // Reports the restarts used, 5, and not the counter, which is 6 here because it
            // includes the first run.
            stop_restarting(app, MAX_RESTART_ATTEMPTS,
                            str_cat("Gateway runtime restart failed after ", MAX_RESTART_ATTEMPTS, " attempts"),
                            last_reason);
            return;
        }
        auto const delay_ms = static_cast<std::uint64_t>(delay->count());
        update_gateway_state(app, [&](GatewayRuntimeState& state) { state.mark_restarting(counter, delay_ms); });
        emit_gateway_event(app, "gateway:restarting",
                           OrderedJson{{"status", "restarting"}, {"attempt", counter}, {"delayMs", delay_ms}});
        if (app.state)
            app.state->supervisor().sleep_unless_stopped(*delay);
    }
}

} // namespace

std::string fail_gateway_start(GatewayApp const& app, platform_process::ChildProcess& child, GatewayJob const& job,
                               std::string_view stage, std::string_view error)
{
    // This is the process spawned directly, so with a keeper the logged pid differs from the one
    // logged at launch.
    std::uint32_t const pid = child.pid() > 0 ? static_cast<std::uint32_t>(child.pid()) : 0;
    log_warn(str_cat("Gateway startup failed; terminating child pid=", pid, " stage=", stage, " error=", error));
    auto reaped = terminate_and_reap_child(child, &job, stage, gateway_timings(app));
    // Cleared whether or not the reap worked. Once a child is reaped the system may reuse its pid,
    // and a recorded one could make the exit path kill a stranger.
    set_gateway_pid(app, std::nullopt);
    if (!reaped)
        return str_cat("gateway startup failed stage=", stage, ": ", error, "; child_cleanup_failed=", reaped.error());
    auto status = format_exit_status(*reaped);
    log_info(str_cat("Gateway startup child terminated and reaped pid=", pid, " stage=", stage, " status=", status));
    return str_cat("gateway startup failed stage=", stage, ": ", error, "; child_reaped=", status);
}

GatewayRunOutcome start_gateway_runtime_once(GatewayApp const& app, std::uint32_t attempt)
{
    auto sources = process_discovery_sources(current_executable_path());
    auto script = find_gateway_stdio_path(sources);
    // A missing script is an ordinary failed run: it uses up a restart, and the next pass looks
    // for the script again.
    if (!script)
        return failed("local Gateway stdio entry not found");
    auto const script_text = path_text(*script);
    GatewayLaunchRequest const request{
        .script = *script,
        .app_home = optional_path_text(logging::app_home_dir()),
        .log_dir = optional_path_text(logging::logs_dir()),
        .skills_root = optional_path_text(find_bundled_skills_root(sources)),
        .keeper = find_gateway_keeper(sources.executable_path),
    };
    // Only a warning, as the launch goes ahead without a keeper.
    if (!request.keeper)
        log_warn("Gateway keeper not found beside the program; processes the Gateway leaves may outlive it");
    auto launch = spawn_gateway_process(request, node_binary_candidates(sources), gateway_timings(app));
    // No child was handed over, so the error is returned directly and not through
    // fail_gateway_start.
    if (!launch)
        return failed(std::move(launch.error()));
    // The job goes with `launch` at the end of the run, ending whatever is still in the child's group.
    return run_launched_child(app, *launch, script_text, attempt);
}

void run_gateway_runtime_supervisor(GatewayApp const& app)
{
    // What the waiters of replies notice of a misbehaving Gateway goes to the Gateway's log.
    command_state::set_reply_warning_sink(&log_warn);
    // Read once, before the first run; a disabled supervisor ends here and does not look again.
    // The check is made without an executable path.
    if (gateway_runtime_disabled(process_discovery_sources(std::nullopt))) {
        log_info("Gateway runtime supervisor disabled by KELVO_DISABLE_GATEWAY_RUNTIME");
        update_gateway_state(app, [](GatewayRuntimeState& state) { state.mark_disabled(); });
        emit_gateway_event(app, "gateway:disabled", OrderedJson{{"status", "disabled"}});
        return;
    }
    // NB: A keeper killed from outside cannot end the Gateway's tree; as a subreaper we inherit what it leaves
    // instead of init, and the end of each run kills and reaps it.
    if (auto reaper = platform_process::become_child_subreaper(); !reaper)
        log_warn(str_cat("Gateway runtime cannot inherit the processes of a killed keeper: ", reaper.error().message()));
    run_supervisor_loop(app);
}

void spawn_gateway_runtime_supervisor(GatewayApp const& app)
{
    // The task needs the shell's runtime to run on and the state to be counted in.
    if (!app.shell || !app.state)
        return;
    // Taken before the task is queued: a stop that comes before the task has begun must already
    // find it in the count, or wait_until_idle would return too early.
    SupervisorLifetime::TaskToken token(app.state->supervisor());
    // The app is captured by value because the caller returns at once.
    app.shell->runtime().spawn([app, token = std::move(token)] {
        try {
            run_gateway_runtime_supervisor(app);
        } catch (std::exception const& error) {
            log_error(str_cat("Gateway runtime supervisor ended by an error: ", error.what()));
        }
    });
}

bool stop_gateway_runtime_supervisor(GatewayApp const& app)
{
    if (!app.state)
        return true;
    auto& lifetime = app.state->supervisor();
    // The request has to precede the kill; otherwise the loop could see the child end, take it for
    // a normal exit and start a new one.
    lifetime.request_stop();
    // Values 0 and 1 are excluded: 0 stands for an unknown pid and 1 is the init process.
    if (auto pid = app.state->take_pid(); pid && *pid > 1)
        (void)platform_process::kill_process_tree(static_cast<std::int32_t>(*pid)); // a tree already gone is fine
    return lifetime.wait_until_idle(app.state->timings().supervisor_stop);
}

} // namespace gateway_runtime
