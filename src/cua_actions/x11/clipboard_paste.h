// Typing by pasting: the CLIPBOARD selection is saved (every target), owned with the text while Ctrl+V goes
// out, and then handed back. X keeps nothing once an owner exits, so the saved content is served afterwards by
// a detached process of its own until another program takes the clipboard; a clipboard that had no owner
// is left without one. Blocking; the thread that owns the session.
#pragma once

#include "cua_actions/x11/input_session.h"

#include "support/json.h"

#include <chrono>
#include <string>

namespace cua_actions::x11 {

struct PasteTimings {
    std::chrono::milliseconds snapshot_limit{1000}; // for reading the clipboard's current content
    std::chrono::milliseconds handover_limit{1000}; // for the detached owner to take the clipboard
};

// {"ok": true}, or "Failed to set clipboard text" when the clipboard cannot be owned.
[[nodiscard]] Json paste_text(InputSession& session, std::string const& text, PasteTimings const& timings = {});

} // namespace cua_actions::x11
