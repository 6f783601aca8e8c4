#include "gateway/file_selection_broker/publish_ref_registry.h"

#include "gateway/file_selection_broker/package_errors.h"

#include <system_error>

namespace file_selection_broker {

namespace {

using Entries = std::map<std::string, PackagePublishRefRegistry::Entry, std::less<>>;

void delete_file(std::filesystem::path const& path)
{
    std::error_code ignored; // NB: A file someone else already removed is what we wanted anyway.
    std::filesystem::remove(path, ignored);
}

std::string text(std::string_view code) { return std::string(code); }

} // namespace

std::expected<void, std::string> PackagePublishRefRegistry::register_ref(
    std::string_view reference, std::filesystem::path path, std::uint64_t expires_at, std::uint64_t now)
{
    auto result = m_entries.with_locked([&](Entries& entries) -> std::expected<void, std::string> {
        std::erase_if(entries, [now](auto const& entry) {
            if (entry.second.expires_at > now)
                return false;
            delete_file(entry.second.path);
            return true;
        });
        if (entries.contains(reference))
            return std::unexpected(text(SOURCE_REF_CONFLICT));
        entries.emplace(std::string(reference), Entry { .path = std::move(path), .expires_at = expires_at });
        return {};
    });
    if (!result)
        return std::unexpected(text(PUBLISH_REF_REGISTRY_UNAVAILABLE));
    return *result;
}

std::expected<std::filesystem::path, std::string> PackagePublishRefRegistry::take(
    std::string_view reference, std::uint64_t now)
{
    auto result = m_entries.with_locked([&](Entries& entries) -> std::expected<std::filesystem::path, std::string> {
        auto const found = entries.find(reference);
        if (found == entries.end())
            return std::unexpected(text(PUBLISH_REF_UNAVAILABLE));
        Entry entry = std::move(found->second);
        entries.erase(found);
        if (entry.expires_at > now)
            return std::move(entry.path);
        delete_file(entry.path);
        return std::unexpected(text(PUBLISH_REF_EXPIRED));
    });
    if (!result)
        return std::unexpected(text(PUBLISH_REF_REGISTRY_UNAVAILABLE));
    return std::move(*result);
}

PackagePublishRefRegistry& issued_package_publish_ref_registry()
{
    // NB: Never destroyed: pool threads may still take references while the process exits.
    static auto& REGISTRY = *new PackagePublishRefRegistry;
    return REGISTRY;
}

} // namespace file_selection_broker
