/*
 * Keeps a map from operation identifier to the sending side of its signal. begin, cancel, end and
 * subscribe check the identifier before they do their one map step under the lock, and a poisoned
 * lock comes back as an error text. begin has to come before subscribe, which fails for an
 * identifier that is not in the map.
 */
#include "support/operation_signals.h"

#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <algorithm>

namespace cancellation_signal {

namespace {

// The signal taken out of the map, dropped by the caller after the lock: closing it wakes the requests that wait.
std::optional<CancellationSender> take_signal(std::map<std::string, CancellationSender>& signals, std::string const& id)
{
    auto found = signals.find(id);
    if (found == signals.end())
        return std::nullopt;
    // The move must come before the erase, which destroys the map's element.
    std::optional<CancellationSender> old(std::move(found->second));
    signals.erase(found);
    return old;
}

} // namespace

OperationSignals::OperationSignals(std::string_view kind, std::string_view cancelled)
    : m_kind(kind)
    , m_cancelled(cancelled)
{
}

std::unexpected<std::string> OperationSignals::registry_unavailable() const
{
    return std::unexpected(str_cat(m_kind, " cancellation registry unavailable"));
}

std::expected<std::string, std::string> OperationSignals::checked_id(std::string_view operation_id) const
{
    auto const id = string_utils::trim_white_space(operation_id);
    // The length is that of the trimmed text: 15 letters with a blank on each side are refused,
    // though 17 bytes came in.
    bool const valid = id.size() >= 16 && id.size() <= 160 && std::ranges::all_of(id, [](char c) {
        return c == '-' || ascii::is_alnum(c);
    });
    if (!valid)
        return std::unexpected(str_cat("invalid ", m_kind, " operation id"));
    return std::string(id);
}

std::expected<void, std::string> OperationSignals::begin(std::string_view operation_id)
{
    auto id = checked_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    CancellationSender fresh;
    auto replaced = m_signals.with_locked([&](auto& signals) {
        // The old entry has to go first, since emplace leaves an existing key as it is and the new
        // signal would be lost. It also needs the identifier before the next line moves it away.
        auto old = take_signal(signals, *id);
        signals.emplace(std::move(*id), std::move(fresh));
        return old;
    });
    if (!replaced)
        return registry_unavailable();
    return {};
}

std::expected<void, std::string> OperationSignals::cancel(std::string_view operation_id)
{
    auto id = checked_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    // The fired sender stays in the map, so later subscriptions get the cancelled error until an
    // end or a new begin.
    auto cancelled = m_signals.with_locked([&](auto& signals) {
        if (auto found = signals.find(*id); found != signals.end())
            found->second.send(true);
    });
    if (!cancelled)
        return registry_unavailable();
    return {};
}

std::expected<void, std::string> OperationSignals::end(std::string_view operation_id)
{
    auto id = checked_id(operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    // The result holds the removed sender until this method returns, by which time the lock is
    // free.
    auto removed = m_signals.with_locked([&](auto& signals) { return take_signal(signals, *id); });
    if (!removed)
        return registry_unavailable();
    return {};
}

std::expected<std::optional<CancellationReceiver>, std::string> OperationSignals::subscribe(
    std::optional<std::string_view> operation_id)
{
    // Tested before checked_id, which would refuse a blank identifier as too short.
    if (!operation_id || string_utils::trim_white_space(*operation_id).empty())
        return std::optional<CancellationReceiver>();
    auto id = checked_id(*operation_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    // Two layers come back: the outer one is empty when the lock is poisoned, the inner one when
    // the operation is not open. They are tested in that order below.
    auto receiver = m_signals.with_locked([&](auto& signals) -> std::optional<CancellationReceiver> {
        if (auto found = signals.find(*id); found != signals.end())
            return found->second.subscribe();
        return std::nullopt;
    });
    if (!receiver)
        return registry_unavailable();
    if (!*receiver)
        return std::unexpected(str_cat(m_kind, " operation is unavailable"));
    // Read after the registry lock: a cancel between the two steps shows here or wakes this receiver.
    if ((*receiver)->value())
        return std::unexpected(m_cancelled);
    return std::move(*receiver);
}

} // namespace cancellation_signal
