// Private to shell/tray: the text of a GLib error, which it frees.
#pragma once

#include <glib.h>

#include <string>

namespace windows_tray {

inline std::string take_message(GError* error)
{
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

} // namespace windows_tray
