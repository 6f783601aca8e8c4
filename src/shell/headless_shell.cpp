/*
 * Passes interface events to the caller's sinks, answers file dialogs from scripted lines and
 * hands an exit request to the exit handler. Both constructors end in one sink taking name and
 * payload, which plain and targeted events share. The dialog script, its lines and the next index
 * change together under one mutex, while the exit is guarded by an atomic flag shared with
 * claim_exit().
 */
#include "shell/headless_shell.h"

#include "file_system/file_system_read.h"
#include "runtime/runtime.h"
#include "support/process_threads.h"

#include <sstream>
#include <system_error>
#include <thread>

namespace shell {

// Adapts the single-value sink to the two-part one by building the combined object, which copies
// the payload for each event. No ready sink is set here, so ready events take the base class's
// way.
HeadlessShell::HeadlessShell(std::unique_ptr<runtime::Runtime> runtime, EventSink sink)
    : m_runtime(std::move(runtime)),
      m_sink([sink = std::move(sink)](std::string_view event, OrderedJson const& payload) {
          sink(OrderedJson{{"event", event}, {"payload", payload}});
      })
{
}

HeadlessShell::HeadlessShell(std::unique_ptr<runtime::Runtime> runtime, EventPartsSink sink, ReadyEventSink ready_sink)
    : m_runtime(std::move(runtime)), m_sink(std::move(sink)), m_ready_sink(std::move(ready_sink))
{
}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::emit_event(std::string_view event, OrderedJson const& payload)
{
    m_sink(event, payload);
}

void HeadlessShell::emit_ready_event(std::string_view event, ReadyJson const& payload)
{
    if (m_ready_sink)
        return m_ready_sink(event, payload);
    AppHandle::emit_ready_event(event, payload);
}

// A headless shell has no windows to choose between, so a targeted event is shown like any other.
void HeadlessShell::emit_event_to(std::string_view, std::string_view event, OrderedJson const& payload)
{
    emit_event(event, payload);
}

void HeadlessShell::set_dialog_answers(std::filesystem::path script)
{
    // Dropping the lines already read and the index together makes the next dialog read the new
    // script from its first line.
    std::lock_guard lock(m_dialog_mutex);
    m_dialog_script = std::move(script);
    m_dialog_answers.reset();
    m_next_dialog_answer = 0;
}

static std::vector<std::string> read_dialog_script(std::filesystem::path const& script)
{
    std::vector<std::string> lines;
    // A script that cannot be read, or exceeds 1 MiB, counts as empty, so dialogs go unanswered.
    auto text = file_system::read_regular_file_through_links(script, 1024 * 1024);
    std::istringstream file(text ? std::move(*text) : std::string());
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

void HeadlessShell::answer_dialog(FileDialogSender answer)
{
    std::optional<std::string> line;
    {
        // The lock covers the first read and the taking of a line, so dialogs shown at once get
        // different lines; it is released before the answer is sent.
        std::lock_guard lock(m_dialog_mutex);
        if (m_dialog_script && !m_dialog_answers)
            m_dialog_answers = read_dialog_script(*m_dialog_script);
        if (m_dialog_answers && m_next_dialog_answer < m_dialog_answers->size())
            line = (*m_dialog_answers)[m_next_dialog_answer++];
    }
    if (!line)
        return; // the sender goes unanswered, which closes the slot
    if (*line == "cancel")
        (void)answer.send(FileDialogAnswer{.outcome = FileDialogOutcome::Cancelled});
    else if (*line == "not-local")
        (void)answer.send(FileDialogAnswer{.outcome = FileDialogOutcome::NotLocalPath});
    else
        (void)answer.send(FileDialogAnswer{.outcome = FileDialogOutcome::Picked, .path = *line});
}

void HeadlessShell::show_open_file_dialog(FileDialogRequest, FileDialogSender answer) { answer_dialog(std::move(answer)); }

void HeadlessShell::show_save_file_dialog(FileDialogRequest, FileDialogSender answer) { answer_dialog(std::move(answer)); }

void HeadlessShell::request_exit(int exit_code)
{
    // The handler is tested first, so a request without one leaves the flag clear and claim_exit()
    // can still succeed.
    if (!m_exit_handler || m_exit_requested.exchange(true))
        return;
    // The handler ends the process itself (std::_Exit), so its thread is the last to run; the caller is not held.
    if (!process_threads::start("exit-request", [handler = m_exit_handler, exit_code] { handler(exit_code); }))
        m_exit_handler(exit_code);
}

} // namespace shell
