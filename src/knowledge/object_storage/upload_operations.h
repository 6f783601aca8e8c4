// Knowledge upload operations: the interface names an upload, cancels it at any moment and ends it; the
// object-storage and part-upload requests subscribe to its signal and give up when it fires. The registry lives
// in the shared states from set-up to exit; nothing is persisted. Thread-safe.
#pragma once

#include "app/bridge/command_spec.h"
#include "support/cancellation_signal.h"
#include "support/poisonable_mutex.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace knowledge_object_storage {

using cancellation_signal::CancellationReceiver;
using cancellation_signal::CancellationSender;

inline constexpr std::string_view UPLOAD_CANCELLED = "knowledge_upload_cancelled";

class KnowledgeUploadCancellationRegistry {
public:
    static constexpr StateType STATE_TYPE = StateType::KnowledgeUploadCancellationRegistry;

    // Nothing for no (or a blank) identifier: that request runs without cancellation.
    [[nodiscard]] std::expected<std::optional<CancellationReceiver>, std::string>
    subscribe(std::optional<std::string_view> operation_id);

    PoisonableMutex<std::map<std::string, CancellationSender>>& operations() { return m_operations; }

private:
    PoisonableMutex<std::map<std::string, CancellationSender>> m_operations;
};

// The trimmed identifier: 16 to 160 ASCII letters, digits and "-". Error: "invalid knowledge upload operation id".
[[nodiscard]] std::expected<std::string, std::string> checked_operation_id(std::string_view operation_id);

[[nodiscard]] std::expected<void, std::string> knowledge_upload_operation_begin(KnowledgeUploadCancellationRegistry& registry,
                                                                               std::string_view operation_id);
[[nodiscard]] std::expected<void, std::string> knowledge_upload_operation_cancel(KnowledgeUploadCancellationRegistry& registry,
                                                                                std::string_view operation_id);
[[nodiscard]] std::expected<void, std::string> knowledge_upload_operation_end(KnowledgeUploadCancellationRegistry& registry,
                                                                             std::string_view operation_id);

} // namespace knowledge_object_storage
