// The shell without windows, used by kelvo-invoke and by tests: interface events become output
// lines through a sink, and file dialogs take their answers from a script file, one line per dialog in the
// order they are shown: a path (picked), "cancel" or "not-local". Without a script, or once its lines are used
// up, a dialog closes its slot unanswered, as a shell without dialogs does. Thread-safe: events may be emitted
// and dialogs shown from any thread.
#pragma once

#include "shell/app_handle.h"

#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class HeadlessShell final : public AppHandle {
public:
    // Receives each event as {"event": NAME, "payload": VALUE}; called from the emitting thread.
    using EventSink = std::function<void(OrderedJson const&)>;

    // Or each event as its name and payload, so a sink that writes it needs no copy of the payload; an event
    // whose payload is written already goes to `ready_sink` as that text (without one, read back into a value).
    using EventPartsSink = std::function<void(std::string_view event, OrderedJson const& payload)>;
    using ReadyEventSink = std::function<void(std::string_view event, ReadyJson const& payload)>;

    HeadlessShell(std::unique_ptr<runtime::Runtime> runtime, EventSink sink);
    HeadlessShell(std::unique_ptr<runtime::Runtime> runtime, EventPartsSink sink, ReadyEventSink ready_sink = {});
    ~HeadlessShell() override;

    void emit_event(std::string_view event, OrderedJson const& payload) override;
    void emit_event_to(std::string_view window_label, std::string_view event, OrderedJson const& payload) override;
    void emit_ready_event(std::string_view event, ReadyJson const& payload) override;
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { return *m_runtime; }

    // The script of dialog answers; read when the first dialog is shown.
    void set_dialog_answers(std::filesystem::path script);
    void show_open_file_dialog(FileDialogRequest request, FileDialogSender answer) override;
    void show_save_file_dialog(FileDialogRequest request, FileDialogSender answer) override;
    // What an exit request does: the driver's exit clean-up, which ends the process with the code. Set it
    // before commands run. Called once, on a thread of its own, so the command that asked can still answer.
    using ExitHandler = std::function<void(int exit_code)>;
    void set_exit_handler(ExitHandler handler) { m_exit_handler = std::move(handler); }
    void request_exit(int exit_code) override;
    // The driver's own end: true when no exit was requested before, and none will be carried out from now on;
    // false when the exit handler is already ending the process.
    [[nodiscard]] bool claim_exit() { return !m_exit_requested.exchange(true); }

private:
    void answer_dialog(FileDialogSender answer);

    std::unique_ptr<runtime::Runtime> m_runtime;
    EventPartsSink m_sink;
    ReadyEventSink m_ready_sink;
    std::mutex m_dialog_mutex;
    std::optional<std::filesystem::path> m_dialog_script;
    std::optional<std::vector<std::string>> m_dialog_answers; // read on first use
    std::size_t m_next_dialog_answer = 0;
    ExitHandler m_exit_handler;
    std::atomic<bool> m_exit_requested{false};
};

} // namespace shell
