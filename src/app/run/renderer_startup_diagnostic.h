// The command through which pages report their start-up phases: each report becomes one log record, and the
// ready phases set RENDERER_READY. Synchronous on the event-loop thread; it never fails.
#pragma once

#include "core/bridge/command_binding.h"
#include "support/json.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace renderer_diagnostics {

inline constexpr std::array<std::string_view, 3> READY_PHASES { "renderer.ready", "react.first_frame",
    "react.commit_scheduled" };
inline constexpr std::size_t MAX_PHASE_LENGTH = 80;
inline constexpr std::size_t MAX_PAYLOAD_TEXT_BYTES = 8192;

// Keeps ASCII letters, digits, ".", "_" and "-", in order, up to 80 of them.
[[nodiscard]] std::string sanitize_phase(std::string_view phase);

// The redacted payload as compact JSON; past 8192 bytes cut at a character boundary and marked "...[truncated]".
[[nodiscard]] std::string payload_log_text(Json payload);

// Logs "phase={phase} payload={text}" (info, "webview.renderer_startup") and sets the flag for a ready phase;
// an empty sanitised phase does nothing.
void record_renderer_startup(std::string_view phase, Json payload);

// renderer_startup_diagnostic.
CommandBindings command_bindings();

} // namespace renderer_diagnostics
