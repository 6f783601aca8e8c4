// Keeps the main window where the user put it: opens it at the place stored in the place file (clamped to a
// monitor that is present now; the configured size centred in the work area when there is none or it is
// malformed), stores its place, size and maximised state shortly after each change (written to a temporary
// sibling, flushed and renamed, on the blocking pool), and puts it back at the same place when it is shown again
// after a hide. Private to the GTK shell. Main thread only.
#pragma once

#include "shell/window_place.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace runtime {
class Runtime;
}

namespace shell_gtk {

class WindowPlaceKeeper {
public:
    // Places the window (not shown yet) and starts following it. `runtime` outlives the keeper.
    WindowPlaceKeeper(GtkWindow* window, std::filesystem::path file, runtime::Runtime& runtime, int width, int height);
    // Writes a change not yet written, at once.
    ~WindowPlaceKeeper();

    WindowPlaceKeeper(WindowPlaceKeeper const&) = delete;
    WindowPlaceKeeper& operator=(WindowPlaceKeeper const&) = delete;

    // Around the window's hide and show: the place it had is where it comes back.
    void before_hide();
    void before_show();

    // How long after the last change the place is written.
    static constexpr guint SAVE_DELAY_MS = 400;

private:
    struct Writer;

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_save_due(gpointer self);

    void follow();
    void schedule_save();
    void save_now(bool on_this_thread);

    GtkWindow* m_window;
    runtime::Runtime& m_runtime;
    std::shared_ptr<Writer> m_writer;
    shell::WindowPlace m_place {};
    std::optional<shell::WindowPlace> m_written {};
    guint m_save_source = 0;
    bool m_hidden = false;
};

} // namespace shell_gtk
