#include "auth/corvenath/secret_service.h"

#include "auth/corvenath/keyring_service.h"
#include "auth/corvenath/stop_cancellable.h"

#include <libsecret/secret.h>

#include <gio/gio.h>

#include <utility>

namespace auth_corvenath {

static constexpr SecretSchema make_api_key_schema(SecretSchemaFlags flags)
{
    return {
        .name = CREDENTIAL_SERVICE_NAME.data(),
        .flags = flags,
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
}

static SecretSchema const* api_key_schema()
{
    static SecretSchema const SCHEMA = make_api_key_schema(SECRET_SCHEMA_NONE);
    return &SCHEMA;
}

// NB: gnome-keyring matches a locked keyring's items on their own attributes only, never on the schema name it
// keeps beside them, so a search with the name finds no item of a keyring that is locked since its start.
static SecretSchema const* api_key_schema_without_name()
{
    static SecretSchema const SCHEMA = make_api_key_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
    return &SCHEMA;
}

bool secret_service_stopped() { return g_cancellable_is_cancelled(stop_cancellable()); }

// Takes `error` (which may be none: libsecret answers some refusals with FALSE alone) and says what it was.
static SecretServiceFailure secret_failure(GError* error)
{
    SecretServiceFailure failure;
    if (!error) {
        failure.message = "the Secret Service refused the item";
        if (secret_service_stopped()) {
            failure.kind = SecretServiceFailure::Kind::Stopped;
            failure.message = KEY_STORE_STOPPED;
        }
        return failure;
    }
    failure.message = error->message ? error->message : "";
    // NB: Only the stop's cancellable is ever passed, but a cancellation is read as the stop only once it is
    // raised, so no other cancelled call can pass for it.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && secret_service_stopped()) {
        failure.kind = SecretServiceFailure::Kind::Stopped;
        failure.message = KEY_STORE_STOPPED;
    } else if (g_error_matches(error, keyring_prompt_error_quark(), KEYRING_PROMPT_DISMISSED)) {
        failure.kind = SecretServiceFailure::Kind::Dismissed;
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
               || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        failure.kind = SecretServiceFailure::Kind::NoService;
    }
    g_error_free(error);
    return failure;
}

enum class BusState { HasService, NoService, Stopped };

// Whether the session bus has a Secret Service, running or ready to be started. Without one the store simply has
// no item; an error from a service that is there is another matter.
static BusState secret_service_on_bus()
{
    constexpr char const* NAME = "org.freedesktop.secrets";
    auto const gone = [] { return secret_service_stopped() ? BusState::Stopped : BusState::NoService; };
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, stop_cancellable(), &error);
    if (!bus) {
        g_clear_error(&error);
        return gone();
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
    return found ? BusState::HasService : gone();
}

namespace {

// The service and the account's first item (an unlocked one before a locked one), each owned.
struct FoundItem {
    FoundItem() = default;
    FoundItem(FoundItem&& other) noexcept
        : service(std::exchange(other.service, nullptr))
        , item(std::exchange(other.item, nullptr))
    {
    }
    FoundItem& operator=(FoundItem&& other) noexcept
    {
        std::swap(service, other.service);
        std::swap(item, other.item);
        return *this;
    }
    ~FoundItem()
    {
        if (item)
            g_object_unref(item);
        if (service)
            g_object_unref(service);
    }

    SecretService* service = nullptr;
    SecretItem* item = nullptr; // none: the account has no item
};

} // namespace

// The first item that `schema` and the account match, or none. Error: the search failed, or the stop ended it.
static std::expected<SecretItem*, SecretServiceFailure> search_item(SecretService* service, SecretSchema const* schema,
                                                                    std::string const& account)
{
    GError* error = nullptr;
    GHashTable* attributes = secret_attributes_build(schema, "account", account.c_str(), nullptr);
    GList* items = secret_service_search_sync(service, schema, attributes, SECRET_SEARCH_NONE, stop_cancellable(), &error);
    g_hash_table_unref(attributes);
    if (error || (!items && secret_service_stopped())) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(secret_failure(error));
    }
    SecretItem* first = items ? static_cast<SecretItem*>(g_object_ref(items->data)) : nullptr;
    g_list_free_full(items, g_object_unref);
    return first;
}

static bool of_api_key_schema(SecretItem* item)
{
    gchar* name = secret_item_get_schema_name(item);
    bool const ours = name && std::string_view(name) == CREDENTIAL_SERVICE_NAME;
    g_free(name);
    return ours;
}

// NB: Every libsecret call here gets the stop's cancellable, and none asks libsecret to unlock or load while it
// searches: its search does those steps without the cancellable, so a waiting unlock prompt would outlast the stop.
// Without an item of the schema, a locked item of the account may still be ours (see
// api_key_schema_without_name); an unlocked one without the schema's name is another program's.
static std::expected<FoundItem, SecretServiceFailure> search_account_item(std::string_view account)
{
    FoundItem found;
    GError* error = nullptr;
    found.service = open_keyring_service(stop_cancellable(), &error);
    if (!found.service)
        return std::unexpected(secret_failure(error));
    std::string const name(account);
    auto item = search_item(found.service, api_key_schema(), name);
    if (item && !*item)
        item = search_item(found.service, api_key_schema_without_name(), name);
    if (!item)
        return std::unexpected(std::move(item.error()));
    found.item = *item;
    if (found.item && !secret_item_get_locked(found.item) && !of_api_key_schema(found.item))
        g_clear_object(&found.item);
    return found;
}

// The unlocked item's secret, loaded now. None with no error: the item is locked after all.
static std::expected<std::optional<std::string>, SecretServiceFailure> load_secret(SecretItem* item)
{
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, stop_cancellable(), &error))
        return std::unexpected(secret_failure(error));
    SecretValue* value = secret_item_get_secret(item);
    if (!value)
        return std::optional<std::string>();
    gsize length = 0;
    char const* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

// Asks the keyring to unlock the item; the desktop may prompt. Error: the prompt was dismissed, the stop ended
// it, or the service failed.
static std::expected<void, SecretServiceFailure> unlock_item(FoundItem const& found)
{
    GList only{};
    only.data = found.item;
    GError* error = nullptr;
    gint const unlocked = secret_service_unlock_sync(found.service, &only, stop_cancellable(), nullptr, &error);
    if (unlocked < 0 || error)
        return std::unexpected(secret_failure(error));
    return {};
}

std::expected<std::optional<std::string>, std::string> secret_service_find(std::string_view account)
{
    auto const locked_or_stopped = [](SecretServiceFailure const& failure) {
        return std::string(failure.kind == SecretServiceFailure::Kind::Stopped ? KEY_STORE_STOPPED : KEYRING_LOCKED);
    };
    switch (secret_service_on_bus()) {
    case BusState::HasService:
        break;
    case BusState::NoService:
        return std::optional<std::string>();
    case BusState::Stopped:
        return std::unexpected(std::string(KEY_STORE_STOPPED));
    }
    auto found = search_account_item(account);
    if (!found)
        return std::unexpected(locked_or_stopped(found.error()));
    if (!found->item)
        return std::optional<std::string>();
    if (secret_item_get_locked(found->item)) {
        if (auto unlocked = unlock_item(*found); !unlocked)
            return std::unexpected(locked_or_stopped(unlocked.error()));
        // Unlocked, the keyring shows which items are the schema's: the one found may have been another's.
        found = search_account_item(account);
        if (!found)
            return std::unexpected(locked_or_stopped(found.error()));
        if (!found->item)
            return std::optional<std::string>();
    }
    auto secret = load_secret(found->item);
    if (!secret)
        return std::unexpected(locked_or_stopped(secret.error()));
    if (!*secret)
        return std::unexpected(std::string(KEYRING_LOCKED));
    return *secret;
}

std::optional<std::string> secret_service_lookup(std::string_view account)
{
    auto found = secret_service_find(account);
    return found ? *found : std::nullopt;
}

std::expected<SecretItemPeek, std::string> secret_service_peek(std::string_view account)
{
    switch (secret_service_on_bus()) {
    case BusState::HasService:
        break;
    case BusState::NoService:
        return SecretItemPeek{};
    case BusState::Stopped:
        return std::unexpected(std::string(KEY_STORE_STOPPED));
    }
    auto found = search_account_item(account);
    if (!found)
        return std::unexpected(std::move(found.error().message));
    SecretItemPeek peek;
    if (!found->item)
        return peek;
    // NB: A locked item stays locked here: nobody is asked to unlock it.
    peek.state = SecretItemPeek::State::Locked;
    if (secret_item_get_locked(found->item))
        return peek;
    auto secret = load_secret(found->item);
    if (!secret)
        return std::unexpected(std::move(secret.error().message));
    if (*secret) {
        peek.state = SecretItemPeek::State::Unlocked;
        peek.secret = std::move(**secret);
    }
    return peek;
}

std::expected<void, SecretServiceFailure> secret_service_store(std::string_view account, std::string_view secret)
{
    GError* error = nullptr;
    SecretService* service = open_keyring_service(stop_cancellable(), &error);
    if (!service)
        return std::unexpected(secret_failure(error));
    std::string name(account);
    std::string label(CREDENTIAL_SERVICE_NAME);
    label.append("/").append(name);
    GHashTable* attributes = secret_attributes_build(api_key_schema(), "account", name.c_str(), nullptr);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean const stored = secret_service_store_sync(service, api_key_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, stop_cancellable(), &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    // NB: A call the stop cut short may still have answered TRUE; it is not trusted to have stored anything.
    if (!stored || error || secret_service_stopped())
        return std::unexpected(secret_failure(error));
    return {};
}

void secret_service_clear(std::string_view account)
{
    GError* error = nullptr;
    SecretService* service = open_keyring_service(stop_cancellable(), &error);
    if (!service) {
        g_clear_error(&error);
        return;
    }
    std::string name(account);
    GHashTable* attributes = secret_attributes_build(api_key_schema(), "account", name.c_str(), nullptr);
    (void)secret_service_clear_sync(service, api_key_schema(), attributes, stop_cancellable(), &error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    g_clear_error(&error);
}

} // namespace auth_corvenath
