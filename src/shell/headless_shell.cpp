#include "shell/headless_shell.h"

#include "runtime/runtime.h"

#include <system_error>
#include <thread>

namespace shell {

HeadlessShell::HeadlessShell(std::unique_ptr<runtime::Runtime> runtime, EventSink sink)
    : m_runtime(std::move(runtime)), m_sink(std::move(sink))
{
}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::emit_event(std::string_view event, OrderedJson const& payload)
{
    m_sink(OrderedJson{{"event", event}, {"payload", payload}});
}

// A headless shell has no windows to choose between, so a targeted event is shown like any other.
void HeadlessShell::emit_event_to(std::string_view, std::string_view event, OrderedJson const& payload)
{
    emit_event(event, payload);
}

void HeadlessShell::request_exit(int exit_code)
{
    if (!m_exit_handler || m_exit_requested.exchange(true))
        return;
    try {
        std::thread(m_exit_handler, exit_code).detach();
    } catch (std::system_error const&) {
        m_exit_handler(exit_code);
    }
}

} // namespace shell
