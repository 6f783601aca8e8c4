#include "app/run/headless_driver.h"

#include "app/run/backend.h"
#include "app/run/exit_path.h"
#include "app/run/request_lines.h"
#include "app/run/subsystem_hooks.h"
#include "gateway/runtime/gateway_app.h"
#include "gateway/runtime/supervisor.h"
#include "logging/log_batch_writer.h"
#include "logging/stderr_line.h"
#include "runtime/runtime.h"
#include "shell/headless_shell.h"
#include "support/str_cat.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace app_run {

static constexpr std::chrono::milliseconds EXIT_ANSWER_WAIT{5'000};

int run_headless(std::istream& input, std::ostream& output, double wait_scale,
                 std::optional<std::filesystem::path> dialog_answers,
                 std::function<void(std::function<void()> quit)> const& offer_quit)
{
    RequestLines lines(output);
    subsystem_hooks::check_update_lock_at_startup();
    auto runtime = runtime::Runtime::create();
    shell::HeadlessShell shell(
        std::move(runtime), [&lines](std::string_view event, OrderedJson const& payload) { lines.write_event(event, payload); },
        [&lines](std::string_view event, ReadyJson const& payload) { lines.write_event(event, payload); });
    if (dialog_answers)
        shell.set_dialog_answers(std::move(*dialog_answers));
    auto backend = Backend::start(shell, BackendOptions{.wait_scale = wait_scale});
    if (!backend) {
        logging::write_stderr_line(str_cat("kelvo: ", backend.error()));
        return 1;
    }
    subsystem_hooks::start_leftover_sweep(shell);
    // Without windows or an event loop, a click's work runs on the activation server's thread; the shell's
    // events are thread-safe.
    subsystem_hooks::configure_task_notifications({ .bring_main_window_forward = [](shell::AppHandle&) {},
                                                     .post_to_event_loop = [](std::move_only_function<void()> task) { task(); },
                                                     .wait_scale = wait_scale });
    auto const gateway = gateway_runtime::gateway_app(shell, (*backend)->states());
    gateway_runtime::spawn_gateway_runtime_supervisor(gateway);
    // An exit request (a restart, an installation handing over) ends the process as the desktop's exit does:
    // the answers in flight first, then the notifications and the Gateway's tree, then the code.
    shell.set_exit_handler([&lines, &output, &gateway](int exit_code) {
        exit_path::raise_stop();
        (void)lines.wait_until_answered(EXIT_ANSWER_WAIT); // an answer that never comes is not waited for
        subsystem_hooks::shutdown_task_notifications();
        gateway_runtime::stop_gateway_runtime_supervisor(gateway);
        logging::shutdown_logging();
        output.flush();
        std::_Exit(exit_code);
    });

    if (offer_quit)
        offer_quit([&shell] { shell.request_exit(0); });
    lines.read_all(input, [&backend](Invocation&& invocation) { (*backend)->invoke(std::move(invocation)); });
    // NB: Only one of the two ends may tear the backend down; when an exit request came first, its handler ends
    // the process and this thread waits for that.
    if (!shell.claim_exit()) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    exit_path::raise_stop();
    // The notifications shown for this input go with it.
    subsystem_hooks::shutdown_task_notifications();
    // The Gateway child and the supervisor's tasks must be gone before the runtime waits for its tasks.
    gateway_runtime::stop_gateway_runtime_supervisor(gateway);
    shell.runtime().shutdown();
    logging::shutdown_logging();
    output.flush();
    exit_path::join_process_threads(0);
    return 0;
}

} // namespace app_run
