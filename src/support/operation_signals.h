// The cancellation signals of named operations, one per open operation: a begin opens a signal (replacing, and so
// closing, an earlier one of the same name), a cancel fires it, an end closes and forgets it, and each request of
// the operation subscribes before it sends and gives up when the signal changes. The knowledge uploads and the
// template uploads each keep one, with their own error words. Nothing is persisted.
// Thread-safe: the lock is held for one map step only; replaced and removed signals are closed after it.
#pragma once

#include "support/cancellation_signal.h"
#include "support/poisonable_mutex.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cancellation_signal {

class OperationSignals {
public:
    // `kind` names the operations in the error texts ("invalid <kind> operation id", "<kind> operation is
    // unavailable", "<kind> cancellation registry unavailable"); `cancelled` is the error of a subscription to an
    // operation already cancelled.
    OperationSignals(std::string_view kind, std::string_view cancelled);

    // The trimmed identifier: 16 to 160 ASCII letters, digits and "-".
    [[nodiscard]] std::expected<std::string, std::string> checked_id(std::string_view operation_id) const;

    // Cancel and end of an identifier that is not open succeed and change nothing.
    [[nodiscard]] std::expected<void, std::string> begin(std::string_view operation_id);
    [[nodiscard]] std::expected<void, std::string> cancel(std::string_view operation_id);
    [[nodiscard]] std::expected<void, std::string> end(std::string_view operation_id);

    // Nothing for no (or a blank) identifier: that request runs without cancellation.
    [[nodiscard]] std::expected<std::optional<CancellationReceiver>, std::string> subscribe(
        std::optional<std::string_view> operation_id);

    // For tests of the poisoned lock.
    PoisonableMutex<std::map<std::string, CancellationSender>>& signals() { return m_signals; }

private:
    [[nodiscard]] std::unexpected<std::string> registry_unavailable() const;

    std::string m_kind;
    std::string m_cancelled;
    PoisonableMutex<std::map<std::string, CancellationSender>> m_signals;
};

} // namespace cancellation_signal
