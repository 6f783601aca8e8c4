// Publish references and the prepared package files they own. The registry deletes the file of every entry it
// drops as expired; a take within the lifetime hands the file over to the caller. A file whose reference is
// never taken and after whose expiry nothing registers stays on disk.
// Any thread: one lock held for one whole operation, including the deletion of expired files.
#pragma once

#include "support/poisonable_mutex.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace file_selection_broker {

class PackagePublishRefRegistry {
public:
    struct Entry {
        std::filesystem::path path {};
        std::uint64_t expires_at { 0 };
    };

    // Deletes the files of entries with expiry <= now and drops them, then records the reference, or fails with
    // SOURCE_REF_CONFLICT when it is still registered (the given file is then left alone). A poisoned lock
    // fails with PUBLISH_REF_REGISTRY_UNAVAILABLE and neither stores nor deletes the file.
    [[nodiscard]] std::expected<void, std::string> register_ref(
        std::string_view reference, std::filesystem::path path, std::uint64_t expires_at, std::uint64_t now);

    // Uses the reference up. Live: its path (the file now belongs to the caller). Expired (expiry <= now): the
    // file is deleted and PUBLISH_REF_EXPIRED. Unknown or already taken: PUBLISH_REF_UNAVAILABLE.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> take(std::string_view reference, std::uint64_t now);

    void poison_for_test() { m_entries.poison_for_test(); }

private:
    PoisonableMutex<std::map<std::string, Entry, std::less<>>> m_entries;
};

// The process-wide registry (REGISTRY), empty on first use and never destroyed.
[[nodiscard]] PackagePublishRefRegistry& issued_package_publish_ref_registry();

} // namespace file_selection_broker
