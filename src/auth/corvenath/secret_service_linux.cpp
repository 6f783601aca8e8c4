#include "auth/corvenath/secret_service.h"

#include "auth/corvenath/stop_cancellable.h"

#include <libsecret/secret.h>

#include <gio/gio.h>

namespace auth_corvenath {

static SecretSchema const* api_key_schema()
{
    static SecretSchema const SCHEMA = {
        .name = CREDENTIAL_SERVICE_NAME.data(),
        .flags = SECRET_SCHEMA_NONE,
        .attributes = {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        .reserved = 0,
        .reserved1 = nullptr,
        .reserved2 = nullptr,
        .reserved3 = nullptr,
        .reserved4 = nullptr,
        .reserved5 = nullptr,
        .reserved6 = nullptr,
        .reserved7 = nullptr,
    };
    return &SCHEMA;
}

static std::string error_text(GError* error)
{
    if (!error)
        return "the Secret Service refused the item";
    std::string text(error->message ? error->message : "");
    g_error_free(error);
    return text;
}

// Whether the session bus has a Secret Service, running or ready to be started. Without one the store simply has
// no item; an error from a service that is there is another matter.
static bool secret_service_on_bus()
{
    constexpr char const* NAME = "org.freedesktop.secrets";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, stop_cancellable(), &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    auto ask = [&](char const* method, GVariant* arguments, GVariantType const* answer) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, arguments, answer,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, stop_cancellable(), &error);
        g_clear_error(&error);
        return reply;
    };
    bool found = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", NAME), G_VARIANT_TYPE("(b)"))) {
        gboolean has_owner = FALSE;
        g_variant_get(owned, "(b)", &has_owner);
        found = has_owner;
        g_variant_unref(owned);
    }
    if (!found) {
        if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
            GVariantIter* iter = nullptr;
            g_variant_get(names, "(as)", &iter);
            gchar const* name = nullptr;
            while (!found && g_variant_iter_next(iter, "&s", &name))
                found = std::string_view(name) == NAME;
            g_variant_iter_free(iter);
            g_variant_unref(names);
        }
    }
    g_object_unref(bus);
    return found;
}

std::expected<std::optional<std::string>, std::string> secret_service_find(std::string_view account)
{
    if (!secret_service_on_bus())
        return std::optional<std::string>();
    std::string name(account);
    GHashTable* attributes = secret_attributes_build(api_key_schema(), "account", name.c_str(), nullptr);
    GError* error = nullptr;
    auto const flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(nullptr, api_key_schema(), attributes, flags, stop_cancellable(), &error);
    g_hash_table_unref(attributes);
    if (error) {
        g_error_free(error);
        g_list_free_full(items, g_object_unref);
        return std::unexpected(std::string(KEYRING_LOCKED));
    }
    if (!items)
        return std::optional<std::string>();
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    std::expected<std::optional<std::string>, std::string> found = std::unexpected(std::string(KEYRING_LOCKED));
    if (value) {
        gsize length = 0;
        char const* bytes = secret_value_get(value, &length);
        found = std::optional<std::string>(std::string(bytes, length));
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

std::optional<std::string> secret_service_lookup(std::string_view account)
{
    auto found = secret_service_find(account);
    return found ? *found : std::nullopt;
}

std::expected<SecretItemPeek, std::string> secret_service_peek(std::string_view account)
{
    if (!secret_service_on_bus())
        return SecretItemPeek{};
    std::string name(account);
    GHashTable* attributes = secret_attributes_build(api_key_schema(), "account", name.c_str(), nullptr);
    GError* error = nullptr;
    // NB: No SECRET_SEARCH_UNLOCK: a locked item comes back locked, and nobody is asked to unlock it.
    GList* items = secret_service_search_sync(nullptr, api_key_schema(), attributes, SECRET_SEARCH_LOAD_SECRETS,
                                              stop_cancellable(), &error);
    g_hash_table_unref(attributes);
    if (error) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(error_text(error));
    }
    SecretItemPeek peek;
    if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        peek.state = value ? SecretItemPeek::State::Unlocked : SecretItemPeek::State::Locked;
        if (value) {
            gsize length = 0;
            char const* bytes = secret_value_get(value, &length);
            peek.secret.assign(bytes, length);
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    return peek;
}

std::expected<void, std::string> secret_service_store(std::string_view account, std::string_view secret)
{
    std::string name(account);
    std::string value(secret);
    std::string label(CREDENTIAL_SERVICE_NAME);
    label.append("/").append(name);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), stop_cancellable(), &error, "account", name.c_str(), nullptr);
    if (!stored || error)
        return std::unexpected(error_text(error));
    return {};
}

void secret_service_clear(std::string_view account)
{
    std::string name(account);
    GError* error = nullptr;
    (void)secret_password_clear_sync(api_key_schema(), stop_cancellable(), &error, "account", name.c_str(), nullptr);
    if (error)
        g_error_free(error);
}

} // namespace auth_corvenath
