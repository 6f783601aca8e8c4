#include "auth/corvenath/tovrel_api/template_upload_operations.h"

#include "auth/corvenath/tovrel_api/request_rules.h"
#include "support/unicode_trim.h"

#include <algorithm>

namespace auth_corvenath {

namespace {

using cancellation_signal::CancellationReceiver;
using cancellation_signal::CancellationSender;

constexpr std::string_view TEMPLATE_REGISTRY_UNAVAILABLE = "template upload cancellation registry unavailable";

std::expected<std::string, std::string> checked_template_operation_id(std::string_view operation_id)
{
    auto const id = string_utils::trim_white_space(operation_id);
    bool const valid = id.size() >= 16 && id.size() <= 160 && std::ranges::all_of(id, [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    if (!valid)
        return std::unexpected(std::string("invalid template upload operation id"));
    return std::string(id);
}

// The sender taken out of the map, dropped by the caller after the lock: closing it wakes the uploads that wait.
std::optional<CancellationSender> take_sender(std::map<std::string, CancellationSender>& operations, std::string const& id)
{
    auto found = operations.find(id);
    if (found == operations.end())
        return std::nullopt;
    std::optional<CancellationSender> old(std::move(found->second));
    operations.erase(found);
    return old;
}

} // namespace

std::expected<void, std::string> corvenath_tovrel_template_upload_begin(TemplateUploadCancellationRegistry& registry,
                                                                        std::string_view operation_id)
{
    auto id = checked_template_operation_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    CancellationSender fresh;
    auto replaced = registry.operations().with_locked([&](auto& operations) {
        auto old = take_sender(operations, *id);
        operations.emplace(std::move(*id), std::move(fresh));
        return old;
    });
    if (!replaced)
        return std::unexpected(std::string(TEMPLATE_REGISTRY_UNAVAILABLE));
    return {};
}

std::expected<void, std::string> corvenath_tovrel_template_upload_cancel(TemplateUploadCancellationRegistry& registry,
                                                                         std::string_view operation_id)
{
    auto id = checked_template_operation_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto cancelled = registry.operations().with_locked([&](auto& operations) {
        if (auto found = operations.find(*id); found != operations.end())
            found->second.send(true);
    });
    if (!cancelled)
        return std::unexpected(std::string(TEMPLATE_REGISTRY_UNAVAILABLE));
    return {};
}

std::expected<void, std::string> corvenath_tovrel_template_upload_end(TemplateUploadCancellationRegistry& registry,
                                                                      std::string_view operation_id)
{
    auto id = checked_template_operation_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto removed = registry.operations().with_locked([&](auto& operations) { return take_sender(operations, *id); });
    if (!removed)
        return std::unexpected(std::string(TEMPLATE_REGISTRY_UNAVAILABLE));
    return {};
}

std::expected<std::optional<CancellationReceiver>, std::string>
TemplateUploadCancellationRegistry::subscribe(std::optional<std::string_view> operation_id)
{
    if (!operation_id || string_utils::trim_white_space(*operation_id).empty())
        return std::optional<CancellationReceiver>();
    auto id = checked_template_operation_id(*operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto receiver = m_operations.with_locked([&](auto& operations) -> std::optional<CancellationReceiver> {
        if (auto found = operations.find(*id); found != operations.end())
            return found->second.subscribe();
        return std::nullopt;
    });
    if (!receiver)
        return std::unexpected(std::string(TEMPLATE_REGISTRY_UNAVAILABLE));
    if (!*receiver)
        return std::unexpected(std::string("template upload operation is unavailable"));
    // Read after the registry lock: a cancel between the two steps shows here or wakes this receiver.
    if ((*receiver)->value())
        return std::unexpected(std::string(TEMPLATE_PUBLISH_CANCELLED));
    return std::move(*receiver);
}

} // namespace auth_corvenath
