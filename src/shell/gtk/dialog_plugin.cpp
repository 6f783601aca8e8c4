// The dialog plugin: native message, open and save dialogs, modal to the calling window. Each answers when the
// user closes it; what the user picks joins the file-system plugin's run-time scope.
#include "shell/gtk/plugin_call.h"

#include "shell/gtk/shell_state.h"
#include "shell/gtk/web_window.h"

#include <filesystem>

namespace shell_gtk {

namespace {

// Travels with a dialog until it is answered; freed with the dialog's signal connection.
struct PendingDialog {
    // Weak, so an open dialog does not keep the shell state alive; the chooser's handler locks it
    // before it touches the scope.
    std::weak_ptr<ShellState> state;
    ReplyChannel reply;
    // Set by the first answer. Both the response handler and `free_pending` call `answer`, and
    // just the first of them may reach the page.
    bool answered = false;
    bool multiple = false;
    bool directory = false;
    bool recursive = false;

    // The flag is set before the reply runs, so a second call made from within the reply is
    // ignored too.
    void answer(CommandResult result)
    {
        if (answered)
            return;
        answered = true;
        reply(std::move(result));
    }
};

} // namespace

// GLib calls this when the signal connection is destroyed. During an emission the connection is
// kept, so the response handler can still use `pending` after it has released the dialog. If the
// handler has answered, the answer given here does nothing.
static void free_pending(gpointer data, GClosure*)
{
    auto* pending = static_cast<PendingDialog*>(data);
    // A dialog that went away unanswered counts as cancelled.
    pending->answer(Json());
    delete pending;
}

// A null parent is valid for GTK: if the calling window is gone, the dialog opens without one.
static GtkWindow* parent_of(PluginCall const& call)
{
    WebWindow* window = call.state.find_window(call.window_label);
    return window ? window->gtk_window() : nullptr;
}

static Json const& options_of(PluginCall const& call)
{
    return json_argument(call, "options");
}

static std::string option_text(Json const& options, char const* key)
{
    if (!options.is_object())
        return {};
    auto found = options.find(key);
    return found != options.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Just a JSON `true` counts; the text "true", the number 1 and a missing key all give false.
static bool option_flag(Json const& options, char const* key)
{
    if (!options.is_object())
        return false;
    auto found = options.find(key);
    return found != options.end() && found->is_boolean() && found->get<bool>();
}

// Malformed entries are skipped, so one bad filter does not stop the dialog. The `contains` test
// must come before the indexing, because `[]` on a const JSON object requires the key to exist.
static void add_filters(GtkFileChooser* chooser, Json const& options)
{
    if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array())
        return;
    for (auto const& entry : options["filters"]) {
        if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array())
            continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, option_text(entry, "name").c_str());
        for (auto const& extension : entry["extensions"]) {
            if (!extension.is_string())
                continue;
            std::string pattern = "*." + extension.get<std::string>();
            // Extensions come without a dot: "png" becomes the pattern "*.png", while "*" stays as
            // it is and matches names without a dot as well.
            gtk_file_filter_add_pattern(filter, extension == "*" ? "*" : pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// An existing folder is opened as it is. Otherwise the path is split: "/home/a/report.txt" opens
// "/home/a", and a save dialog also proposes "report.txt". A bare "report.txt" has no parent, so
// it sets just the proposed name.
static void apply_default_path(GtkFileChooser* chooser, std::string const& path, GtkFileChooserAction action)
{
    if (path.empty())
        return;
    std::error_code error;
    // The error code overload does not throw; a path that cannot be examined counts as no folder
    // and is split below.
    if (std::filesystem::is_directory(path, error)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    std::filesystem::path file(path);
    if (file.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
}

static void note_picked(ShellState& state, std::string const& path, PendingDialog const& pending)
{
    // Access reaches into a folder just when the page asked for both `directory` and `recursive`;
    // otherwise the scope gains the picked entry alone.
    bool with_contents = pending.directory && pending.recursive;
    state.fs_scope.allow(path, with_contents ? app_context::ScopeReach::WithContents : app_context::ScopeReach::EntryOnly);
}

static void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data)
{
    auto* pending = static_cast<PendingDialog*>(data);
    auto state = pending->state.lock();
    // Cancelling, closing and a shell state that is already gone all answer null, and nothing is
    // added to the scope.
    if (response != GTK_RESPONSE_ACCEPT || !state) {
        pending->answer(Json());
        g_object_unref(dialog);
        return;
    }
    Json picked = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
        std::string path = static_cast<char*>(item->data);
        // The scope is widened before the answer goes out, so the page can use the path as soon as
        // it learns it.
        note_picked(*state, path, *pending);
        picked.push_back(std::move(path));
    }
    g_slist_free_full(files, g_free);
    // The shape follows the option, not the number of picks: with `multiple` even one file comes
    // as an array, without it the answer is a single text.
    if (pending->multiple)
        pending->answer(std::move(picked));
    else
        pending->answer(picked.empty() ? Json() : picked.front());
    g_object_unref(dialog);
}

static void show_chooser(PluginCall&& call, GtkFileChooserAction action)
{
    Json const& options = options_of(call);
    // Just the reply is moved out of the call here; the options and the parent window are still
    // read from it below.
    auto* pending = new PendingDialog { .state = call.state.weak_from_this(), .reply = std::move(call.reply) };
    // A save dialog has one target, so `multiple` is ignored there and the answer stays a single
    // path.
    pending->multiple = action == GTK_FILE_CHOOSER_ACTION_SAVE ? false : option_flag(options, "multiple");
    pending->directory = option_flag(options, "directory");
    pending->recursive = option_flag(options, "recursive");
    if (action == GTK_FILE_CHOOSER_ACTION_OPEN && pending->directory)
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;

    std::string title = option_text(options, "title");
    // A native chooser is not a widget, and the caller owns the reference returned here. It must
    // outlive this function, so the response handler releases it.
    GtkFileChooserNative* dialog
        = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent_of(call), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options);
    apply_default_path(chooser, option_text(options, "defaultPath"), action);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // From here the connection owns `pending`, and `free_pending` deletes it.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_chooser_response), pending, free_pending,
                          static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

static void on_message_response(GtkDialog* dialog, int response, gpointer data)
{
    // Closing the window sends a response other than OK and so answers false. Null is answered
    // just when the dialog is destroyed without a response, for example together with its parent.
    static_cast<PendingDialog*>(data)->answer(Json(response == GTK_RESPONSE_OK));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

static GtkMessageType message_type(std::string const& kind)
{
    if (kind == "warning")
        return GTK_MESSAGE_WARNING;
    if (kind == "error")
        return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// The message is the one required argument. It is checked before the reply is moved away, because
// `call.fail` is needed to report it.
static void show_message(PluginCall&& call)
{
    auto message = text_argument(call, "message");
    if (!message)
        return call.fail(std::move(message.error()));
    std::string title = optional_text_argument(call, "title").value_or("");
    std::string ok_label = optional_text_argument(call, "okButtonLabel").value_or("OK");
    std::string kind = optional_text_argument(call, "kind").value_or("info");

    // The message is passed through "%s", so a percent sign in "50% done" is shown and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(call), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               message_type(kind), GTK_BUTTONS_NONE, "%s", message->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
    auto* pending = new PendingDialog { .state = call.state.weak_from_this(), .reply = std::move(call.reply) };
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), pending, free_pending,
                          static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
}

void handle_dialog_command(PluginCall&& call)
{
    if (call.command == "open")
        return show_chooser(std::move(call), GTK_FILE_CHOOSER_ACTION_OPEN);
    if (call.command == "save")
        return show_chooser(std::move(call), GTK_FILE_CHOOSER_ACTION_SAVE);
    if (call.command == "message")
        return show_message(std::move(call));
    call.fail(unsupported_command(call));
}

} // namespace shell_gtk
