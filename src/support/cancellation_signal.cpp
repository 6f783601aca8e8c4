#include "support/cancellation_signal.h"

namespace cancellation_signal {

namespace {

using cancellation_detail::SignalState;

// Bumps the version under the lock, then wakes waiters and runs listeners outside it.
template <typename Change>
void change(SignalState& state, Change&& apply)
{
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(state.mutex);
        apply(state);
        ++state.version;
        listeners.swap(state.listeners);
    }
    state.changed.notify_all();
    for (auto& listener : listeners)
        listener();
}

} // namespace

CancellationReceiver::CancellationReceiver(std::shared_ptr<SignalState> state) : m_state(std::move(state))
{
    std::lock_guard lock(m_state->mutex);
    m_seen_version = m_state->version;
}

bool CancellationReceiver::value() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
}

bool CancellationReceiver::changed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->version != m_seen_version;
}

bool CancellationReceiver::wait_for_change(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->version != m_seen_version; });
}

void CancellationReceiver::on_change(std::function<void()> callback) const
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->version == m_seen_version) {
            m_state->listeners.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

CancellationSender::CancellationSender() : m_state(std::make_shared<SignalState>()) {}

CancellationSender::~CancellationSender() { close(); }

CancellationSender& CancellationSender::operator=(CancellationSender&& other) noexcept
{
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void CancellationSender::close()
{
    if (m_state)
        change(*m_state, [](SignalState& state) { state.closed = true; });
    m_state.reset();
}

void CancellationSender::send(bool value)
{
    change(*m_state, [value](SignalState& state) { state.value = value; });
}

CancellationReceiver CancellationSender::subscribe() const { return CancellationReceiver(m_state); }

} // namespace cancellation_signal
