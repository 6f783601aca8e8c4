// The Secret Service connection the API-key store talks through: libsecret's own service object, except that a
// prompt always ends its call. libsecret's default prompt handling never finishes a call whose prompt the
// keyring closes without a result (a dismissed unlock or "new keyring" prompt, and so every prompt the stop
// dismisses), so the call it was made for, and the thread waiting in it, would wait for ever. Here a prompt
// answers its result, the GError the keyring gave, KEYRING_PROMPT_DISMISSED, or G_IO_ERROR_CANCELLED as soon
// as its cancellable fires. Blocking; any thread.
#pragma once

#include <gio/gio.h>

typedef struct _SecretService SecretService;

namespace auth_corvenath {

// The error domain of a prompt the keyring closed without a result.
[[nodiscard]] GQuark keyring_prompt_error_quark();
inline constexpr int KEYRING_PROMPT_DISMISSED = 1;

// A new connection to the Secret Service on the session bus, owned by the caller (g_object_unref); none, with
// `error` set, when it cannot be had or `cancellable` fired.
[[nodiscard]] SecretService* open_keyring_service(GCancellable* cancellable, GError** error);

} // namespace auth_corvenath
