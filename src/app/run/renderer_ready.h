// RENDERER_READY: the process-wide flag that the interface has rendered. Cleared by start-up before any web
// view exists, set by the first ready phase of any page, never cleared afterwards; the renderer-ready watchdogs
// read it. A lone atomic boolean: it orders nothing else. Any thread.
#pragma once

namespace renderer_diagnostics {

void clear_renderer_ready();
void set_renderer_ready();
[[nodiscard]] bool renderer_ready();

} // namespace renderer_diagnostics
