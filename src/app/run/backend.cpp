#include "app/run/backend.h"

#include "app/run/command_registration.h"
#include "auth/corvenath/credential_store.h"
#include "support/argument_errors.h"

namespace app_run {

std::expected<std::unique_ptr<Backend>, std::string> Backend::start(shell::AppHandle& app, BackendOptions options)
{
    std::unique_ptr<Backend> backend(new Backend());
    backend->m_states.set_wait_scale(options.wait_scale);
    register_shared_states(backend->m_states);
    auto dispatcher = CommandDispatcher::create(all_command_bindings(), backend->m_states, app);
    if (!dispatcher)
        return std::unexpected(std::move(dispatcher.error()));
    backend->m_dispatcher = std::move(*dispatcher);
    // Ahead of the first key-store call, off the event loop.
    backend->m_dispatcher->post_to_lane(CommandLane::KeyStore, auth_corvenath::remove_stale_credential_temporaries);
    return backend;
}

void Backend::invoke(Invocation&& invocation)
{
    if (m_dispatcher->handle_command(std::move(invocation)))
        return;
    // NB: The dispatcher leaves a call it does not know untouched, so the reply channel is still ours.
    invocation.reply(command_failure(argument_errors::command_not_found(invocation.command)));
}

} // namespace app_run
