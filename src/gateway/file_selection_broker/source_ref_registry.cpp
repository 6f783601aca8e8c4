#include "gateway/file_selection_broker/source_ref_registry.h"

#include "gateway/file_selection_broker/package_errors.h"

namespace file_selection_broker {

std::expected<void, std::string> SourceFileRefRegistry::register_ref(
    std::string_view reference, std::uint64_t expires_at, std::uint64_t now)
{
    std::lock_guard guard(m_mutex);
    std::erase_if(m_expiry_by_ref, [now](auto const& entry) { return entry.second <= now; });
    if (m_expiry_by_ref.contains(reference))
        return std::unexpected(std::string(SOURCE_REF_CONFLICT));
    m_expiry_by_ref.emplace(std::string(reference), expires_at);
    return {};
}

void SourceFileRefRegistry::unregister(std::string_view reference)
{
    std::lock_guard guard(m_mutex);
    if (auto const found = m_expiry_by_ref.find(reference); found != m_expiry_by_ref.end())
        m_expiry_by_ref.erase(found);
}

std::size_t SourceFileRefRegistry::size_for_test()
{
    std::lock_guard guard(m_mutex);
    return m_expiry_by_ref.size();
}

SourceFileRefRegistry& issued_source_ref_registry()
{
    // NB: Never destroyed: pool threads may still register while the process exits.
    static auto& REGISTRY = *new SourceFileRefRegistry;
    return REGISTRY;
}

} // namespace file_selection_broker
