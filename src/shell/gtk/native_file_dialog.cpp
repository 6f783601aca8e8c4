/*
 * Shows a native open or save dialog and answers through a sender, without blocking the caller.
 * The request and sender move to the main thread, where the dialog is built and shown; its
 * "response" signal later sends the outcome. From then on the signal connection owns the sender,
 * and releasing the dialog in the response handler ends both.
 */
#include "shell/gtk/native_file_dialog.h"

#include "shell/gtk/shell_state.h"
#include "shell/gtk/web_window.h"

#include <gtk/gtk.h>

#include <optional>
#include <utility>

namespace shell_gtk {

namespace {

// Travels with one dialog until it answers; freed with the dialog's signal connection, which drops an unused
// sender and so closes the slot.
struct PendingFileDialog {
    std::optional<shell::FileDialogSender> answer;

    // Answers at most once: the sender is dropped after use, and a further call does nothing.
    void send(shell::FileDialogAnswer value)
    {
        if (!answer)
            return;
        answer->send(std::move(value));
        answer.reset();
    }
};

} // namespace

// GLib calls this when the connection's closure is dropped, whether or not a response ever came.
static void free_pending_file_dialog(gpointer data, GClosure*)
{
    delete static_cast<PendingFileDialog*>(data);
}

// A choice the portal could only give as a URI (a remote location, say) has no local path.
static shell::FileDialogAnswer answer_of(GtkFileChooser* chooser)
{
    gchar* file_name = gtk_file_chooser_get_filename(chooser);
    if (!file_name)
        return shell::FileDialogAnswer {.outcome = shell::FileDialogOutcome::NotLocalPath};
    // `path` takes its own copy, so the name GTK allocated is freed here.
    shell::FileDialogAnswer picked {.outcome = shell::FileDialogOutcome::Picked, .path = file_name};
    g_free(file_name);
    return picked;
}

// Every response but accept counts as cancelled, closing the dialog included.
static void on_file_dialog_response(GtkNativeDialog* dialog, int response, gpointer data)
{
    auto* pending = static_cast<PendingFileDialog*>(data);
    if (response == GTK_RESPONSE_ACCEPT)
        pending->send(answer_of(GTK_FILE_CHOOSER(dialog)));
    else
        pending->send(shell::FileDialogAnswer {.outcome = shell::FileDialogOutcome::Cancelled});
    // Drops the reference held since creation, which can free `pending` too; neither may be used
    // after this.
    g_object_unref(dialog);
}

static void add_filter(GtkFileChooser* chooser, shell::FileDialogRequest const& request)
{
    if (request.filter_extensions.empty())
        return;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (auto const& extension : request.filter_extensions) {
        // NB: Glob patterns match case-sensitively, so both cases are offered; the caller checks the name anyway.
        std::string pattern = "*.";
        // Letters become a two-case set and other characters stay as they are: "mp3" gives
        // `*.[mM][pP]3`.
        for (char const c : extension)
            pattern += g_ascii_isalpha(c) ? std::string {'[', g_ascii_tolower(c), g_ascii_toupper(c), ']'} : std::string(1, c);
        gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
}

static void show_on_main(ShellState& state, FileDialogAction action, shell::FileDialogRequest const& request,
                         shell::FileDialogSender answer)
{
    WebWindow* main_window = state.find_window("main");
    auto const chooser_action = action == FileDialogAction::Save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), main_window ? main_window->gtk_window() : nullptr, chooser_action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Allows remote choices, which is how `answer_of` can meet one without a local path.
    gtk_file_chooser_set_local_only(chooser, FALSE);
    add_filter(chooser, request);
    if (action == FileDialogAction::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.proposed_name.empty())
            gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* pending = new PendingFileDialog {.answer = std::move(answer)};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_file_dialog_response), pending, free_pending_file_dialog,
                          static_cast<GConnectFlags>(0));
    // Returns at once; the creation reference keeps the dialog alive until its response.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_native_file_dialog(std::weak_ptr<ShellState> state, FileDialogAction action,
                             shell::FileDialogRequest request, shell::FileDialogSender answer)
{
    auto shell_state = state.lock();
    if (!shell_state)
        return; // the sender goes with this frame: the slot closes
    // `mutable` lets the task move the sender out, which it does once.
    shell_state->on_main([action, request = std::move(request), answer = std::move(answer)](ShellState& on_main) mutable {
        show_on_main(on_main, action, request, std::move(answer));
    });
}

} // namespace shell_gtk
