#include "app/run/headless_driver.h"

#include "app/run/backend.h"
#include "app/run/request_lines.h"
#include "gateway/runtime/gateway_app.h"
#include "gateway/runtime/supervisor.h"
#include "logging/log_batch_writer.h"
#include "runtime/runtime.h"
#include "shell/headless_shell.h"

#include <iostream>

namespace app_run {

int run_headless(std::istream& input, std::ostream& output, double wait_scale)
{
    RequestLines lines(output);
    auto runtime = runtime::Runtime::create();
    shell::HeadlessShell shell(std::move(runtime), [&lines](OrderedJson const& event) { lines.write(event); });
    auto backend = Backend::start(shell, BackendOptions{.wait_scale = wait_scale});
    if (!backend) {
        std::cerr << "kelvo: " << backend.error() << '\n';
        return 1;
    }
    auto const gateway = gateway_runtime::gateway_app(shell, (*backend)->states());
    gateway_runtime::spawn_gateway_runtime_supervisor(gateway);

    lines.read_all(input, [&backend](Invocation&& invocation) { (*backend)->invoke(std::move(invocation)); });
    // The Gateway child and the supervisor's tasks must be gone before the runtime waits for its tasks.
    gateway_runtime::stop_gateway_runtime_supervisor(gateway);
    shell.runtime().shutdown();
    logging::shutdown_logging();
    return 0;
}

} // namespace app_run
