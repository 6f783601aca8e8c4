// The program's backend behind whichever shell runs it: the shared states and the command
// dispatcher, assembled once. Calls arrive on the shell's event-loop thread.
#pragma once

#include "core/bridge/dispatcher.h"
#include "core/bridge/invocation.h"
#include "core/bridge/shared_states.h"

#include <expected>
#include <memory>
#include <string>

namespace shell {
class AppHandle;
}

namespace app_run {

struct BackendOptions {
    double wait_scale = 1.0; // see SharedStates::wait_limit; only test drivers change it
};

class Backend {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<Backend>, std::string> start(shell::AppHandle& app,
                                                                                    BackendOptions options = {});

    // Answers the call exactly once; a name outside the command table gets "Command NAME not found".
    void invoke(Invocation&& invocation);

    SharedStates const& states() const { return m_states; }

private:
    Backend() = default;

    SharedStates m_states;
    std::unique_ptr<CommandDispatcher> m_dispatcher;
};

// Registers every shared state, in the order the setup hook gives them.
void register_shared_states(SharedStates& states);

} // namespace app_run
