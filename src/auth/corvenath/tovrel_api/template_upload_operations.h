// Template upload operations: the interface names an upload of several chunk and asset requests, may cancel it as
// a whole at any moment, and ends it. The registry keeps one cancellation signal per open operation; each upload
// request subscribes before it sends and gives up when the signal changes (a cancel, the end, or a second begin
// of the same name). It lives in the shared states from set-up to exit and forgets nothing on its own.
// Thread-safe: the lock is held for one map step only, never while anyone waits.
#pragma once

#include "core/bridge/command_spec.h"
#include "auth/corvenath/tovrel_api/request_rules.h"
#include "support/operation_signals.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

class TemplateUploadCancellationRegistry {
public:
    static constexpr StateType STATE_TYPE = StateType::TemplateUploadCancellationRegistry;

    // No receiver for no (or a blank) identifier: that upload cannot be cancelled. Errors: "invalid template
    // upload operation id", "template upload operation is unavailable" (never begun, or ended),
    // "template_publish_cancelled" (cancelled already), "template upload cancellation registry unavailable".
    [[nodiscard]] std::expected<std::optional<cancellation_signal::CancellationReceiver>, std::string>
    subscribe(std::optional<std::string_view> operation_id)
    {
        return m_operations.subscribe(operation_id);
    }

    cancellation_signal::OperationSignals& operations() { return m_operations; }

private:
    cancellation_signal::OperationSignals m_operations { "template upload", TEMPLATE_PUBLISH_CANCELLED };
};

// Each returns nothing or its error text: "invalid template upload operation id" unless the trimmed identifier is
// 16 to 160 ASCII letters, digits and "-"; "template upload cancellation registry unavailable" for a poisoned
// lock. Cancel and end of an identifier that is not open succeed and change nothing.
[[nodiscard]] std::expected<void, std::string>
corvenath_tovrel_template_upload_begin(TemplateUploadCancellationRegistry& registry, std::string_view operation_id);
[[nodiscard]] std::expected<void, std::string>
corvenath_tovrel_template_upload_cancel(TemplateUploadCancellationRegistry& registry, std::string_view operation_id);
[[nodiscard]] std::expected<void, std::string>
corvenath_tovrel_template_upload_end(TemplateUploadCancellationRegistry& registry, std::string_view operation_id);

} // namespace auth_corvenath
