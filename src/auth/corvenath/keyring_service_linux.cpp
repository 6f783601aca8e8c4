#include "auth/corvenath/keyring_service.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace auth_corvenath {

GQuark keyring_prompt_error_quark() { return g_quark_from_static_string("kelvo-keyring-prompt-error"); }

namespace {

// One prompt's call: answered once, by the prompt's end or by its cancellable, whichever comes first.
// NB: Both callbacks run on the context the call was made on (libsecret's blocking calls run their own), so the
// state needs no lock.
struct PromptWait {
    PromptWait() = default;
    PromptWait(PromptWait const&) = delete;
    PromptWait& operator=(PromptWait const&) = delete;
    ~PromptWait()
    {
        if (stop_watch) {
            g_source_destroy(stop_watch);
            g_source_unref(stop_watch);
        }
        if (task)
            g_object_unref(task);
        if (return_type)
            g_variant_type_free(return_type);
    }

    GTask* task = nullptr;       // none once answered
    GSource* stop_watch = nullptr;
    GVariantType* return_type = nullptr;
};

using SharedPromptWait = std::shared_ptr<PromptWait>;

} // namespace

static void answer_prompt_call(PromptWait& wait, GVariant* value, GError* error)
{
    GTask* task = std::exchange(wait.task, nullptr);
    if (!task) {
        // The cancellable answered the call already.
        if (value)
            g_variant_unref(value);
        g_clear_error(&error);
        return;
    }
    if (wait.stop_watch)
        g_source_destroy(wait.stop_watch);
    if (value)
        g_task_return_pointer(task, value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

static void on_keyring_prompt_performed(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<SharedPromptWait> const held(static_cast<SharedPromptWait*>(data));
    PromptWait& wait = **held;
    GError* error = nullptr;
    GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
    if (error) {
        answer_prompt_call(wait, nullptr, error);
        return;
    }
    // NB: A dismissed prompt comes back as no value and no error, or as a value of another type (gnome-keyring
    // completes a dismissed prompt with an empty string): both are the user's "no", which must still end the call.
    if (value && wait.return_type && !g_variant_is_of_type(value, wait.return_type))
        g_clear_pointer(&value, g_variant_unref);
    if (!value) {
        GCancellable* cancellable = wait.task ? g_task_get_cancellable(wait.task) : nullptr;
        error = g_cancellable_is_cancelled(cancellable)
            ? g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the keyring prompt was cancelled")
            : g_error_new_literal(keyring_prompt_error_quark(), KEYRING_PROMPT_DISMISSED, "the keyring prompt was dismissed");
    }
    answer_prompt_call(wait, value, error);
}

static gboolean on_keyring_prompt_cancelled(GCancellable*, gpointer data)
{
    // The prompt itself is dismissed by libsecret when the same cancellable fires; its end then finds the call
    // answered.
    answer_prompt_call(**static_cast<SharedPromptWait*>(data), nullptr,
                       g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the keyring prompt was cancelled"));
    return G_SOURCE_REMOVE;
}

static void delete_shared_prompt_wait(gpointer data) { delete static_cast<SharedPromptWait*>(data); }

static void keyring_prompt_async(SecretService* self, SecretPrompt* prompt, GVariantType const* return_type,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
    auto wait = std::make_shared<PromptWait>();
    wait->task = g_task_new(self, cancellable, callback, user_data);
    wait->return_type = return_type ? g_variant_type_copy(return_type) : nullptr;
    if (cancellable) {
        wait->stop_watch = g_cancellable_source_new(cancellable);
        // NB: A cancellable's source calls back with the cancellable first (GCancellableSourceFunc).
        g_source_set_callback(wait->stop_watch, G_SOURCE_FUNC(on_keyring_prompt_cancelled),
                              new SharedPromptWait(wait), delete_shared_prompt_wait);
        GMainContext* context = g_main_context_ref_thread_default();
        g_source_attach(wait->stop_watch, context);
        g_main_context_unref(context);
    }
    // NB: No return type here: libsecret would warn about the dismissed prompt's other type; it is checked above.
    secret_prompt_perform(prompt, nullptr, nullptr, cancellable, on_keyring_prompt_performed, new SharedPromptWait(wait));
}

static GVariant* keyring_prompt_finish(SecretService*, GAsyncResult* result, GError** error)
{
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

static void keep_keyring_prompt_result(GObject*, GAsyncResult* result, gpointer data)
{
    *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
}

static GVariant* keyring_prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                                     GVariantType const* return_type, GError** error)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GAsyncResult* result = nullptr;
    keyring_prompt_async(self, prompt, return_type, cancellable, keep_keyring_prompt_result, &result);
    while (!result)
        g_main_context_iteration(context, TRUE);
    GVariant* value = keyring_prompt_finish(self, result, error);
    g_object_unref(result);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return value;
}

static void keyring_service_class_init(gpointer klass, gpointer)
{
    auto* service_class = static_cast<SecretServiceClass*>(klass);
    service_class->prompt_sync = keyring_prompt_sync;
    service_class->prompt_async = keyring_prompt_async;
    service_class->prompt_finish = keyring_prompt_finish;
}

static GType keyring_service_type()
{
    static GType const type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "KelvoKeyringService", sizeof(SecretServiceClass), keyring_service_class_init,
        sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

SecretService* open_keyring_service(GCancellable* cancellable, GError** error)
{
    return secret_service_open_sync(keyring_service_type(), nullptr, SECRET_SERVICE_NONE, cancellable, error);
}

} // namespace auth_corvenath
