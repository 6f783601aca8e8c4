#include "auth/corvenath/secret_service.h"

#include <libsecret/secret.h>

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

std::optional<std::string> secret_service_lookup(std::string_view account)
{
    std::string name(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(api_key_schema(), nullptr, &error, "account", name.c_str(), nullptr);
    if (error)
        g_error_free(error);
    if (!secret)
        return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
}

std::expected<void, std::string> secret_service_store(std::string_view account, std::string_view secret)
{
    std::string name(account);
    std::string value(secret);
    std::string label(CREDENTIAL_SERVICE_NAME);
    label.append("/").append(name);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "account", name.c_str(), nullptr);
    if (!stored || error)
        return std::unexpected(error_text(error));
    return {};
}

void secret_service_clear(std::string_view account)
{
    std::string name(account);
    GError* error = nullptr;
    (void)secret_password_clear_sync(api_key_schema(), nullptr, &error, "account", name.c_str(), nullptr);
    if (error)
        g_error_free(error);
}

} // namespace auth_corvenath
