// Drives the backend without windows: one JSON request per input line, one JSON line per answer
// and per interface event. Used by kelvo-invoke for tests and scripting.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>

namespace app_run {

// Reads {"cmd": NAME, "args": OBJECT} lines (args may be omitted) until end of input and writes
// {"id": N, "ok": VALUE} or {"id": N, "error": VALUE} in the order answers complete (N = the input
// line number, from 1), and {"event": NAME, "payload": VALUE} for each event. At end of input it
// waits for the pending answers. Answers the process exit code.
// `wait_scale` shortens the commands' fixed waits (see SharedStates::wait_limit); 1 keeps them.
// `dialog_answers` names the script of file-dialog answers (see shell::HeadlessShell); none: dialogs close.
// `offer_quit`, when given, receives once the run's Quit: called from any thread, it ends the run at once, as an
// exit request does, with code 0 and whatever is still in flight abandoned.
int run_headless(std::istream& input, std::ostream& output, double wait_scale = 1.0,
                 std::optional<std::filesystem::path> dialog_answers = std::nullopt,
                 std::function<void(std::function<void()> quit)> const& offer_quit = {});

} // namespace app_run
