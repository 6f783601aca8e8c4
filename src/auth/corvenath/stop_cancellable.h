// The program's stop as a GCancellable, for the blocking GLib calls of the key store (the Secret Service's D-Bus
// calls and its unlock prompt): raising the stop cancels it, so such a call ends at exit, a waiting prompt is
// dismissed, and the call answers its failure. Thread-safe; the object lives as long as the process.
#pragma once

#include <gio/gio.h>

namespace auth_corvenath {

[[nodiscard]] GCancellable* stop_cancellable();

} // namespace auth_corvenath
