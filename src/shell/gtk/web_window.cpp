/*
 * Wraps one GTK toplevel holding a WebKit view and ties their signals to the shared ShellState.
 * The create function builds the content manager, the view and the window, connects the handlers
 * and starts the load last. From then on the static handlers receive the object as their data and
 * pass page loads, addresses, navigation requests, closing and script messages on to the state.
 * Two pieces of state span several handlers: the timer id of a delayed first show, and the drag
 * contexts that pair a drop with its file list.
 */
#include "shell/gtk/web_window.h"

#include "core/context/app_origin.h"
#include "logging/log_writer.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gpu_device.h"
#include "shell/gtk/shell_state.h"
#include "shell/gtk/window_place_keeper.h"
#include "shell/file_uri_list.h"
#include "support/str_cat.h"

#include <array>
#include <utility>

namespace shell_gtk {

// "index.html" and other pages of the embedded assets open under the application origin.
static std::string page_address(std::string_view url)
{
    // Text containing a scheme separator is taken as a full address and kept as it is. Otherwise
    // leading slashes are dropped before one is added back, so "settings.html" and
    // "/settings.html" give the same address, and an empty text gives the origin's root.
    if (url.find("://") != std::string_view::npos)
        return std::string(url);
    while (url.starts_with('/'))
        url.remove_prefix(1);
    return str_cat(app_context::CUSTOM_SCHEME_ORIGIN, "/", url);
}

static void apply_geometry(GtkWindow* window, app_context::WindowConfig const& config)
{
    GdkGeometry geometry {};
    int hints = 0;
    // GTK reads both fields of a pair once its hint is set, so a bound given for one side needs a
    // harmless value for the other: 0 for a minimum, G_MAXSHORT for a maximum. A min_width of 400
    // alone becomes 400 by 0.
    if (config.min_width || config.min_height) {
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
        geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

static void apply_icon(GtkWindow* window, app_context::IconImage const& icon)
{
    if (icon.rgba.empty() || icon.width == 0 || icon.height == 0)
        return;
    // The pixels are read as 8-bit RGBA rows without padding, so a 32 pixel wide icon has rows of
    // 128 bytes. g_bytes_new copies them, the pixbuf holds its own reference to the bytes and the
    // window one to the pixbuf, which is why both local references are dropped at the end.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

static void apply_window_settings(GtkWindow* window, app_context::WindowConfig const& config)
{
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    apply_geometry(window, config);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, config.focusable);
    gtk_window_set_focus_on_map(window, config.focus);
    if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // A position needs both coordinates; with only one of them given, no move is made.
    if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    // These are requests that GTK remembers for a window not yet mapped, so they can be made
    // before the first show.
    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    if (config.visible_on_all_workspaces)
        gtk_window_stick(window);
}

// Only records the state and the label; create makes the GTK objects. The destructor uses the
// content manager, the view and the window without checking them, so create has to fill in the
// three before the object can go away.
WebWindow::WebWindow(ShellState& state, std::string label) : m_state(state), m_label(std::move(label)) {}

std::unique_ptr<WebWindow> WebWindow::create(ShellState& state, app_context::WindowConfig const& config,
                                             std::string const& page_scripts,
                                             std::optional<std::filesystem::path> place_file,
                                             std::optional<std::chrono::milliseconds> wait_for_page)
{
    std::unique_ptr<WebWindow> self(new WebWindow(state, config.label));

    self->m_content = webkit_user_content_manager_new();
    // Added before the load starts, so the script runs ahead of the page's own scripts. It goes
    // into the top frame only; embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(page_scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(self->m_content, script);
    webkit_user_script_unref(script);
    // The signal's detail narrows it to messages of the bridge channel. The handler is connected
    // before the channel is registered, so no message can arrive while nobody listens.
    std::string signal = str_cat("script-message-received::", BRIDGE_CHANNEL);
    g_signal_connect(self->m_content, signal.c_str(), G_CALLBACK(on_script_message), self.get());
    webkit_user_content_manager_register_script_message_handler(self->m_content, std::string(BRIDGE_CHANNEL).c_str());

    // Both properties can be set only while the view is being constructed, hence g_object_new with
    // properties rather than setters afterwards.
    self->m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context,
                                                "user-content-manager", self->m_content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(self->m_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    // Software GL makes every frame slower than the engine's own painting, the first one by about 100 ms.
    static bool const gpu = has_gpu_device();
    // The static keeps the answer of the first probe, so later windows do not probe again.
    if (!gpu)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The handlers get a raw pointer to this object. Moving the unique_ptr does not change that
    // address, and the destructor disconnects them by the same pointer.
    g_signal_connect(self->m_view, "load-changed", G_CALLBACK(on_load_changed), self.get());
    g_signal_connect(self->m_view, "load-failed", G_CALLBACK(on_load_failed), self.get());
    g_signal_connect(self->m_view, "notify::uri", G_CALLBACK(on_uri_changed), self.get());
    g_signal_connect(self->m_view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
    g_signal_connect(self->m_view, "drag-data-received", G_CALLBACK(on_drag_data_received), self.get());
    g_signal_connect(self->m_view, "drag-drop", G_CALLBACK(on_drag_drop), self.get());
    g_signal_connect(self->m_view, "context-menu", G_CALLBACK(on_context_menu), self.get());

    self->m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // The window keeps a reference of its own, so destroying it later is ours to decide.
    g_object_ref_sink(self->m_window);
    apply_window_settings(self->m_window, config);
    apply_icon(self->m_window, state.context.default_window_icon);
    // The container takes over the view's floating reference, so the view belongs to the window
    // and the destructor does not unref it separately.
    gtk_container_add(GTK_CONTAINER(self->m_window), GTK_WIDGET(self->m_view));
    g_signal_connect(self->m_window, "delete-event", G_CALLBACK(on_delete), self.get());
    g_signal_connect(self->m_window, "window-state-event", G_CALLBACK(on_window_state), self.get());

    // Transparency needs both halves: a window visual with an alpha channel, set before the window
    // is realized, and a view that paints no background. Where the screen has no such visual, the
    // window keeps its default one.
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(self->m_window));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(GTK_WIDGET(self->m_window), visual);
        GdkRGBA const clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(self->m_view, &clear);
    }
    if (place_file)
        self->m_place_keeper = std::make_unique<WindowPlaceKeeper>(self->m_window, std::move(*place_file),
            *state.runtime, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_widget_show(GTK_WIDGET(self->m_view));
    if (config.focus)
        gtk_widget_grab_focus(GTK_WIDGET(self->m_view));
    // A visible window without a wait is shown at once. With a wait it appears at whichever comes
    // first: the page's commit, a failed load or the timer. With a wait of 300 ms and a commit
    // after 120 ms, it shows at 120 ms. A window configured as not visible gets no timer and stays
    // hidden until show is called.
    if (config.visible && !wait_for_page)
        gtk_widget_show(GTK_WIDGET(self->m_window));
    else if (config.visible)
        self->m_first_show_source = g_timeout_add(static_cast<guint>(wait_for_page->count()), on_first_show_due,
                                                  self.get());
    // Loading comes last, when the handlers that follow it are connected and the settings are in
    // place.
    webkit_web_view_load_uri(self->m_view, page_address(config.url).c_str());
    return self;
}

WebWindow::~WebWindow()
{
    // A timer still pending would call on_first_show_due with a pointer to a destroyed object.
    if (m_first_show_source != 0)
        g_source_remove(m_first_show_source);
    // The place keeper was given the window, so it goes while the window still exists.
    m_place_keeper.reset();
    // Disconnected before the widgets are destroyed, so that signals raised during the teardown do
    // not reach an object already being destructed.
    g_signal_handlers_disconnect_by_data(m_content, this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    webkit_user_content_manager_unregister_script_message_handler(m_content, std::string(BRIDGE_CHANNEL).c_str());
    // Destroying the window takes the view inside it along. The references taken in create keep
    // the window and content manager objects valid up to the two unrefs.
    gtk_widget_destroy(GTK_WIDGET(m_window));
    g_object_unref(m_window);
    g_object_unref(m_content);
}

std::string WebWindow::current_url() const
{
    // WebKit returns null while the view has no address, which comes out as an empty string.
    char const* uri = webkit_web_view_get_uri(m_view);
    return uri ? std::string(uri) : std::string();
}

void WebWindow::deliver(std::string_view kind, std::string_view token, std::uint64_t id, std::string const& message)
{
    // The values travel as named arguments of the function body instead of being spliced into
    // script text, so quotes or line breaks in the message need no escaping. The string views are
    // copied first because GLib wants null-terminated text. No completion callback is passed, so
    // the caller learns nothing of the outcome.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "kind", g_variant_new_string(std::string(kind).c_str()));
    g_variant_builder_add(&arguments, "{sv}", "token", g_variant_new_string(std::string(token).c_str()));
    g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_int64(static_cast<gint64>(id)));
    g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(m_view, DELIVER_FUNCTION_BODY.data(),
        static_cast<gssize>(DELIVER_FUNCTION_BODY.size()), g_variant_builder_end(&arguments), nullptr, nullptr,
        nullptr, nullptr, nullptr);
}

void WebWindow::evaluate(std::string const& script)
{
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebWindow::load(std::string const& url)
{
    webkit_web_view_load_uri(m_view, url.c_str());
}

void WebWindow::end_first_show_wait(bool show_now)
{
    // Does nothing unless a first show is pending. The commit of every later page calls this too,
    // and without the check it would bring back a window that was hidden in the meantime.
    if (m_first_show_source == 0)
        return;
    g_source_remove(m_first_show_source);
    m_first_show_source = 0;
    if (show_now)
        gtk_widget_show(GTK_WIDGET(m_window));
}

void WebWindow::show()
{
    // The wait ends without showing, because before_show has to run ahead of the gtk_widget_show
    // below.
    end_first_show_wait(false);
    if (m_place_keeper)
        m_place_keeper->before_show();
    gtk_widget_show(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
}

void WebWindow::hide()
{
    // Cancels a pending first show; otherwise the timer or the page's commit would show the window
    // again after this hide.
    end_first_show_wait(false);
    // Hiding a window that is not on screen skips the keeper, so a repeated hide does not call
    // before_hide twice.
    if (m_place_keeper && gtk_widget_get_visible(GTK_WIDGET(m_window)))
        m_place_keeper->before_hide();
    gtk_widget_hide(GTK_WIDGET(m_window));
}

void WebWindow::unminimize()
{
    gtk_window_deiconify(m_window);
}

void WebWindow::minimize()
{
    gtk_window_iconify(m_window);
}

void WebWindow::focus()
{
    gtk_window_present_with_time(m_window, GDK_CURRENT_TIME);
}

// NB: GDK's units are physical pixels divided by its integer scale; Xft.dpi only scales text.
static int gdk_scale_of(GtkWindow* window)
{
    // The result is used as a divisor below, so it is kept at 1 or more.
    return std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 1);
}

void WebWindow::move_physical(std::int32_t x, std::int32_t y)
{
    int const scale = gdk_scale_of(m_window);
    // Integer division rounds toward zero: at scale 2, 301 becomes 150 and -301 becomes -150.
    gtk_window_move(m_window, x / scale, y / scale);
}

void WebWindow::resize_physical(std::uint32_t width, std::uint32_t height)
{
    int const scale = gdk_scale_of(m_window);
    // GTK accepts only sizes above zero, and the division can reach it: at scale 2, a width of 1
    // gives 0 and is raised to 1, while 1281 gives 640.
    int const logical_width = std::max(static_cast<int>(width) / scale, 1);
    int const logical_height = std::max(static_cast<int>(height) / scale, 1);
    // A window the user may not resize still takes the size the program gives it.
    gtk_window_set_default_size(m_window, logical_width, logical_height);
    gtk_window_resize(m_window, logical_width, logical_height);
}

void WebWindow::request_close()
{
    // Takes the same way as the delete-event of the window's close button, so the state decides
    // both cases alike.
    m_state.handle_close_request(*this);
}

bool WebWindow::is_visible() const
{
    // A window waiting for its page to show counts as shown: it is, a moment later, unless told otherwise.
    return m_first_show_source != 0 || gtk_widget_get_visible(GTK_WIDGET(m_window));
}

bool WebWindow::is_focused() const
{
    return gtk_window_is_active(m_window);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    window->m_state.handle_close_request(*window);
    // The state closes the window itself when nothing prevented it.
    return TRUE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self)
{
    // Stores the complete new state rather than the mask of changed bits, so nothing has to be
    // merged. Returning FALSE lets other handlers see the event.
    static_cast<WebWindow*>(self)->m_state_flags = event->new_window_state;
    return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    // At the commit the new page's content starts to arrive, which makes it the moment to end the
    // wait for the first show. The state is told only of the start and the finish.
    if (event == WEBKIT_LOAD_COMMITTED)
        window->end_first_show_wait(true);
    if (event == WEBKIT_LOAD_STARTED)
        window->m_state.handle_page_load(*window, shell::PageLoadPhase::Started);
    else if (event == WEBKIT_LOAD_FINISHED)
        window->m_state.handle_page_load(*window, shell::PageLoadPhase::Finished);
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self)
{
    // A page that cannot load ends the wait as well, so the window appears at once instead of
    // after the full timeout.
    static_cast<WebWindow*>(self)->end_first_show_wait(true);
    return FALSE; // the engine's own error page still shows
}

gboolean WebWindow::on_first_show_due(gpointer self)
{
    // Clearing the id matters beyond this call: end_first_show_wait and the destructor would
    // otherwise remove a source that no longer exists, and is_visible would go on reporting a
    // pending show.
    auto* window = static_cast<WebWindow*>(self);
    window->m_first_show_source = 0; // the source ends as this returns
    gtk_widget_show(GTK_WIDGET(window->m_window));
    return G_SOURCE_REMOVE;
}

void WebWindow::on_uri_changed(GObject*, GParamSpec*, gpointer self)
{
    // The address can change without a page load, for instance through a fragment or the page's
    // history calls, so it is followed here and not in on_load_changed.
    auto* window = static_cast<WebWindow*>(self);
    window->m_state.note_window_url(window->m_label, window->current_url());
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self)
{
    // The remaining decision type concerns responses and is not a navigation decision, so the cast
    // below would not fit it. FALSE leaves it to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* window = static_cast<WebWindow*>(self);
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request without an address is put to the state as an empty string.
    bool allowed = window->m_state.allow_navigation(*window, uri ? std::string(uri) : std::string());
    // NB: This shell never opens a second web view for a page: a new-window request is at most handed off by
    // the navigation hooks, then dropped.
    if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // Reached by refused navigations and by new-window requests, allowed or not. TRUE tells WebKit
    // that the decision has been made, so its default does not run.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The editing items a text field's menu keeps, by the names the record gives them.
static constexpr std::array<std::pair<WebKitContextMenuAction, std::string_view>, 4> EDITING_ITEMS{{
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Select All"},
}};

static std::string_view editing_item_name(WebKitContextMenuItem* item)
{
    // An item is matched by its stock action, not by its label, which may be translated. An empty
    // name means the item is not an editing one, and the caller removes it.
    auto const action = webkit_context_menu_item_get_stock_action(item);
    for (auto const& [editing, name] : EDITING_ITEMS)
        if (editing == action)
            return name;
    return {};
}

// NB: The engine's own menu is a browser's (Back, Forward, Reload), and Reload would throw away everything typed
// into the page. Only a text field gets a menu, with its editing items; everywhere else a right-click shows
// nothing. Each decision is recorded with the items offered.
gboolean WebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    std::string offered;
    bool const editable = hit && webkit_hit_test_result_context_is_editable(hit);
    // Removing an item alters the menu's own list, so the loop walks a copy. The copy holds only
    // pointers, which is why g_list_free releases its cells and leaves the items alone.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* at = items; at; at = at->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
        auto const name = editable ? editing_item_name(item) : std::string_view();
        if (name.empty()) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        // The names are joined in menu order, as in "Cut,Copy,Paste", for the log line.
        offered += str_cat(offered.empty() ? "" : ",", name);
    }
    g_list_free(items);
    logging::log_with_level(logging::LogLevel::Info, "desktop-app", "webview.context_menu",
                            str_cat("window=", window->m_label, " items=", offered.empty() ? "none" : offered));
    // TRUE suppresses the menu when nothing is left in it; FALSE lets WebKit show the trimmed one.
    return offered.empty() ? TRUE : FALSE;
}

// NB: The page never learns the files of a drop from another application (the web view keeps file addresses
// from pages), so the shell reads the drag's uri-list itself and tells the page the local paths once they are
// dropped. The web view requests the data while the drag moves over it, and again at the drop.
void WebWindow::on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                      guint, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    // A drag can offer its data in several formats; only the uri-list carries the files, so the
    // others are passed over.
    if (!data || gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list"))
        return;
    gint length = 0;
    guchar const* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (!bytes || length <= 0)
        return;
    // The context is kept only to be compared, as a mark of which drag the paths belong to. A
    // later request for the same drag replaces the paths.
    window->m_drag = context;
    window->m_drag_paths = shell::uri_list_paths(std::string_view(reinterpret_cast<char const*>(bytes),
                                                                  static_cast<std::size_t>(length)));
    // Covers data that arrives after the drop. Data that came while the drag hovered is announced
    // by on_drag_drop instead.
    if (window->m_dropped == context)
        window->announce_drop();
}

gboolean WebWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    window->m_dropped = context;
    // With the paths already read, the drop is announced here and both marks are cleared. The data
    // the web view requests for the drop itself then sets m_drag again but finds m_dropped null,
    // so the same drop is not announced twice.
    if (window->m_drag == context)
        window->announce_drop();
    // The web view goes on with the drop: the page's own drop handler keeps it from opening the file.
    return FALSE;
}

void WebWindow::announce_drop()
{
    // The members are emptied before the event goes out, so the next drag starts afresh even when
    // there is nothing to announce. A list without paths sends no event.
    auto paths = std::exchange(m_drag_paths, {});
    m_drag = nullptr;
    m_dropped = nullptr;
    if (paths.empty())
        return;
    OrderedJson payload = OrderedJson::object();
    payload["paths"] = std::move(paths);
    m_state.app.emit_event_to(m_label, FILE_DROP_EVENT, payload);
}

void WebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self)
{
    auto* window = static_cast<WebWindow*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    // A message that is not a string is still passed on, as empty text, so the state handles it in
    // the same place as other input.
    if (!jsc_value_is_string(value)) {
        window->m_state.handle_bridge_message(*window, "");
        return;
    }
    char* text = jsc_value_to_string(value);
    // The text from JavaScriptCore has to be released with g_free; copying it first lets that
    // happen before the handler runs.
    std::string copy = text ? text : "";
    g_free(text);
    window->m_state.handle_bridge_message(*window, copy);
}

} // namespace shell_gtk
