// The desktop's Secret Service (through libsecret) as the API-key store's first home: one item per account under
// the application's schema, looked up by the attribute "account". Blocking D-Bus calls; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

// The schema's name, one for every account, so reads find what saves wrote.
inline constexpr std::string_view CREDENTIAL_SERVICE_NAME = "app.kelvo.desktop";

// What a locked keyring answers: an item is there but stays locked (its unlock prompt was dismissed), or the
// service failed while it looked.
inline constexpr std::string_view KEYRING_LOCKED = "The keyring is locked; unlock it to use the stored API key";

// What a save answers when the Secret Service refused it and the account's item is locked: a key written to the
// file instead would stay hidden behind that item, which reads come to first.
inline constexpr std::string_view KEYRING_LOCKED_FOR_SAVE = "The keyring is locked; unlock it to store the API key";

// What the program's stop ended: a key-store call cut short answers this and changes nothing.
inline constexpr std::string_view KEY_STORE_STOPPED = "The key store call was stopped because the program is closing";

// Why the Secret Service did not do what it was asked. The stop and the user's answer to a prompt are told apart
// from the rest, as the store acts on each differently: a stopped call writes nothing anywhere.
struct SecretServiceFailure {
    enum class Kind {
        Stopped,   // the program's stop cancelled the call
        Dismissed, // the keyring's prompt (unlock, or a password for a new keyring) was closed without an answer
        NoService, // no Secret Service on the session bus
        Refused,   // anything else the service or the bus answered
    };
    Kind kind = Kind::Refused;
    std::string message;
};

// The account's item as it stands, looked at without unlocking anything (so without a prompt).
struct SecretItemPeek {
    enum class State { Absent, Locked, Unlocked };
    State state = State::Absent;
    std::string secret; // an unlocked item's bytes
};

// Every call below takes the program's stop: a call under way when it is raised answers KEY_STORE_STOPPED (or
// SecretServiceFailure::Kind::Stopped) at once, and one made after it asks the service nothing.

// The stored secret's bytes; nothing when there is no item or no Secret Service on the bus. A locked item is
// unlocked first (the desktop may prompt); one that stays locked, or a failure of the service, is KEYRING_LOCKED.
// The item is only read, never replaced or removed.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> secret_service_find(std::string_view account);
// The same, with every failure read as no item.
[[nodiscard]] std::optional<std::string> secret_service_lookup(std::string_view account);
// No Secret Service on the bus: Absent. Error: the service's own description of a failed search, or
// KEY_STORE_STOPPED.
[[nodiscard]] std::expected<SecretItemPeek, std::string> secret_service_peek(std::string_view account);
// Stores into the default keyring, which the keyring may first ask to unlock or to create.
[[nodiscard]] std::expected<void, SecretServiceFailure> secret_service_store(std::string_view account, std::string_view secret);
// Best effort: removes the account's item when there is one.
void secret_service_clear(std::string_view account);
// Whether the program's stop was raised, so a key-store call may have been cut short.
[[nodiscard]] bool secret_service_stopped();

} // namespace auth_corvenath
