#include "shell/headless_shell.h"

#include "runtime/runtime.h"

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

} // namespace shell
