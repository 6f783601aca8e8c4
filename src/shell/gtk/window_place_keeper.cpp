#include "shell/gtk/window_place_keeper.h"

#include "file_system/file_system.h"
#include "file_system/file_system_read.h"
#include "runtime/runtime.h"
#include "file_system/atomic_file.h"

#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace shell_gtk {

namespace fs = std::filesystem;

// The latest text to write; writes take turns, each writing whatever is latest then.
struct WindowPlaceKeeper::Writer {
    fs::path file;
    std::mutex mutex;
    std::string latest;

    void write()
    {
        std::lock_guard lock(mutex);
        // NB: A failure here fails the write below, which a place file can afford: the next move writes again.
        (void)file_system::make_directories(file.parent_path(), S_IRWXU);
        (void)atomic_file::write_file_atomically(file, latest, 0600);
    }
};

static std::vector<shell::Rect> work_areas(GtkWindow* window)
{
    std::vector<shell::Rect> areas;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (!display)
        return areas;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int const count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area {};
        gdk_monitor_get_workarea(monitor, &area);
        shell::Rect const rect { area.x, area.y, area.width, area.height };
        // The primary monitor first: a place on no present monitor goes there.
        if (monitor == primary)
            areas.insert(areas.begin(), rect);
        else
            areas.push_back(rect);
    }
    return areas;
}

static std::optional<shell::WindowPlace> stored_place(fs::path const& file)
{
    // The record is a line; a file grown far past that is no record of ours.
    auto text = file_system::read_regular_file(file, 4095);
    if (!text)
        return std::nullopt;
    return shell::read_window_place(*text);
}

static void apply_place(GtkWindow* window, shell::WindowPlace const& place)
{
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_set_default_size(window, place.normal.width, place.normal.height);
    gtk_window_resize(window, place.normal.width, place.normal.height);
    gtk_window_move(window, place.normal.x, place.normal.y);
    if (place.maximized)
        gtk_window_maximize(window);
    else
        gtk_window_unmaximize(window);
}

WindowPlaceKeeper::WindowPlaceKeeper(GtkWindow* window, fs::path file, runtime::Runtime& runtime, int width, int height)
    : m_window(window), m_runtime(runtime), m_writer(std::make_shared<Writer>())
{
    m_writer->file = std::move(file);
    auto const areas = work_areas(window);
    auto const stored = stored_place(m_writer->file);
    if (stored) {
        m_place = shell::clamp_window_place(*stored, areas);
        m_written = *stored;
    } else {
        shell::Rect const area = areas.empty() ? shell::Rect { 0, 0, width, height } : areas.front();
        m_place.normal = shell::default_window_rect(width, height, area);
    }
    apply_place(m_window, m_place);
    follow();
}

WindowPlaceKeeper::~WindowPlaceKeeper()
{
    g_signal_handlers_disconnect_by_data(m_window, this);
    if (m_save_source) {
        g_source_remove(m_save_source);
        m_save_source = 0;
        save_now(true);
    }
}

void WindowPlaceKeeper::follow()
{
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_state), this);
}

void WindowPlaceKeeper::before_hide()
{
    m_hidden = true;
}

void WindowPlaceKeeper::before_show()
{
    if (!m_hidden)
        return;
    m_hidden = false;
    // NB: Mapped again, a window is placed anew by the window manager; moving it first keeps it where it was.
    gtk_window_move(m_window, m_place.normal.x, m_place.normal.y);
    if (!m_place.maximized)
        gtk_window_resize(m_window, m_place.normal.width, m_place.normal.height);
}

gboolean WindowPlaceKeeper::on_configure(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* keeper = static_cast<WindowPlaceKeeper*>(self);
    // While hidden or maximised the window's place is not the one to come back to. The window's own state is
    // asked as well: the size of a maximise may arrive before the state change that explains it.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(keeper->m_window));
    auto const whole_screen = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    bool const maximized
        = keeper->m_place.maximized || (gdk_window && (gdk_window_get_state(gdk_window) & whole_screen));
    if (keeper->m_hidden || maximized || !gtk_widget_get_visible(GTK_WIDGET(keeper->m_window)))
        return FALSE;
    shell::Rect rect {};
    gtk_window_get_position(keeper->m_window, &rect.x, &rect.y);
    gtk_window_get_size(keeper->m_window, &rect.width, &rect.height);
    if (rect != keeper->m_place.normal) {
        keeper->m_place.normal = rect;
        keeper->schedule_save();
    }
    return FALSE;
}

gboolean WindowPlaceKeeper::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self)
{
    auto* keeper = static_cast<WindowPlaceKeeper*>(self);
    if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED))
        return FALSE;
    bool const maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    if (maximized != keeper->m_place.maximized) {
        keeper->m_place.maximized = maximized;
        keeper->schedule_save();
    }
    return FALSE;
}

gboolean WindowPlaceKeeper::on_save_due(gpointer self)
{
    auto* keeper = static_cast<WindowPlaceKeeper*>(self);
    keeper->m_save_source = 0;
    keeper->save_now(false);
    return G_SOURCE_REMOVE;
}

void WindowPlaceKeeper::schedule_save()
{
    if (m_save_source)
        g_source_remove(m_save_source);
    m_save_source = g_timeout_add(SAVE_DELAY_MS, on_save_due, this);
}

void WindowPlaceKeeper::save_now(bool on_this_thread)
{
    if (m_written == m_place)
        return;
    m_written = m_place;
    {
        std::lock_guard lock(m_writer->mutex);
        m_writer->latest = shell::window_place_json(m_place);
    }
    if (on_this_thread) {
        m_writer->write();
        return;
    }
    m_runtime.spawn_blocking([writer = m_writer] { writer->write(); }, runtime::OnShutdown::Block);
}

} // namespace shell_gtk
