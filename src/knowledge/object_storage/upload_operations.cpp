#include "knowledge/object_storage/upload_operations.h"

#include "support/unicode_trim.h"

namespace knowledge_object_storage {

namespace {

constexpr std::string_view REGISTRY_UNAVAILABLE = "knowledge upload cancellation registry unavailable";

} // namespace

std::expected<std::string, std::string> checked_operation_id(std::string_view operation_id)
{
    auto const id = string_utils::trim_white_space(operation_id);
    bool valid = id.size() >= 16 && id.size() <= 160;
    for (char const c : id) {
        if (!valid)
            break;
        valid = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    if (!valid)
        return std::unexpected("invalid knowledge upload operation id");
    return std::string(id);
}

std::expected<void, std::string> knowledge_upload_operation_begin(KnowledgeUploadCancellationRegistry& registry,
                                                                  std::string_view operation_id)
{
    auto id = checked_operation_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    CancellationSender fresh;
    // The replaced sender is dropped after the lock: closing it wakes the old operation's requests.
    auto replaced = registry.operations().with_locked([&](auto& operations) {
        std::optional<CancellationSender> old;
        if (auto found = operations.find(*id); found != operations.end()) {
            old = std::move(found->second);
            found->second = std::move(fresh);
        } else {
            operations.emplace(std::move(*id), std::move(fresh));
        }
        return old;
    });
    if (!replaced)
        return std::unexpected(std::string(REGISTRY_UNAVAILABLE));
    return {};
}

std::expected<void, std::string> knowledge_upload_operation_cancel(KnowledgeUploadCancellationRegistry& registry,
                                                                   std::string_view operation_id)
{
    auto id = checked_operation_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto cancelled = registry.operations().with_locked([&](auto& operations) {
        if (auto found = operations.find(*id); found != operations.end())
            found->second.send(true);
    });
    if (!cancelled)
        return std::unexpected(std::string(REGISTRY_UNAVAILABLE));
    return {};
}

std::expected<void, std::string> knowledge_upload_operation_end(KnowledgeUploadCancellationRegistry& registry,
                                                                std::string_view operation_id)
{
    auto id = checked_operation_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto removed = registry.operations().with_locked([&](auto& operations) {
        std::optional<CancellationSender> old;
        if (auto found = operations.find(*id); found != operations.end()) {
            old = std::move(found->second);
            operations.erase(found);
        }
        return old;
    });
    if (!removed)
        return std::unexpected(std::string(REGISTRY_UNAVAILABLE));
    return {};
}

std::expected<std::optional<CancellationReceiver>, std::string>
KnowledgeUploadCancellationRegistry::subscribe(std::optional<std::string_view> operation_id)
{
    if (!operation_id || string_utils::trim_white_space(*operation_id).empty())
        return std::optional<CancellationReceiver>();
    auto id = checked_operation_id(*operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto receiver = m_operations.with_locked([&](auto& operations) -> std::optional<CancellationReceiver> {
        if (auto found = operations.find(*id); found != operations.end())
            return found->second.subscribe();
        return std::nullopt;
    });
    if (!receiver)
        return std::unexpected(std::string(REGISTRY_UNAVAILABLE));
    if (!*receiver)
        return std::unexpected("knowledge upload operation is unavailable");
    // Read after the registry lock: a cancel between the two steps shows here or wakes this receiver.
    if ((*receiver)->value())
        return std::unexpected(std::string(UPLOAD_CANCELLED));
    return std::move(*receiver);
}

} // namespace knowledge_object_storage
