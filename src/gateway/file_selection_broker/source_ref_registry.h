// The source references issued and not yet expired, so no two live references are equal and a caller can
// withdraw one whose frame was never sent. Keeps no path. Any thread: one mutex per registry, held for one
// whole operation; no I/O under it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace file_selection_broker {

class SourceFileRefRegistry {
public:
    // Drops every entry with expiry <= now, then adds the reference, or fails with SOURCE_REF_CONFLICT when it
    // is still registered. (`register` itself is a keyword.)
    [[nodiscard]] std::expected<void, std::string> register_ref(
        std::string_view reference, std::uint64_t expires_at, std::uint64_t now);

    // Removes the reference if present; never fails.
    void unregister(std::string_view reference);

    [[nodiscard]] std::size_t size_for_test();

private:
    // NB: A plain mutex: a holder that throws releases it and leaves a usable map, which is taken over as it is.
    std::mutex m_mutex;
    std::map<std::string, std::uint64_t, std::less<>> m_expiry_by_ref;
};

// The process-wide registry (REGISTRY), empty on first use and never destroyed.
[[nodiscard]] SourceFileRefRegistry& issued_source_ref_registry();

} // namespace file_selection_broker
