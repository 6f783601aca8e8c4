// Knowledge upload operations: the interface names an upload, cancels it at any moment and ends it; the
// object-storage and part-upload requests subscribe to its signal and give up when it fires. The registry lives
// in the shared states from set-up to exit; nothing is persisted. Thread-safe.
#pragma once

#include "core/bridge/command_spec.h"
#include "support/operation_signals.h"

#include <expected>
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
    subscribe(std::optional<std::string_view> operation_id)
    {
        return m_operations.subscribe(operation_id);
    }

    cancellation_signal::OperationSignals& operations() { return m_operations; }

private:
    cancellation_signal::OperationSignals m_operations { "knowledge upload", UPLOAD_CANCELLED };
};

// Each returns nothing or its error text: "invalid knowledge upload operation id" unless the trimmed identifier is
// 16 to 160 ASCII letters, digits and "-"; "knowledge upload cancellation registry unavailable" for a poisoned lock.
[[nodiscard]] std::expected<void, std::string> knowledge_upload_operation_begin(KnowledgeUploadCancellationRegistry& registry,
                                                                               std::string_view operation_id);
[[nodiscard]] std::expected<void, std::string> knowledge_upload_operation_cancel(KnowledgeUploadCancellationRegistry& registry,
                                                                                std::string_view operation_id);
[[nodiscard]] std::expected<void, std::string> knowledge_upload_operation_end(KnowledgeUploadCancellationRegistry& registry,
                                                                             std::string_view operation_id);

} // namespace knowledge_object_storage
