// The registry of the process-wide shared states that commands take by type. Filled once by the
// setup hook before the first command can arrive, then only read, so lookups take no lock.
#pragma once

#include "core/bridge/command_spec.h"
#include "support/scaled_wait.h"

#include <array>
#include <cassert>
#include <chrono>
#include <memory>

class SharedStates {
public:
    // Each state type names its slot: `static constexpr StateType STATE_TYPE = ...;`.
    template <typename T>
    void manage(std::shared_ptr<T> state)
    {
        m_states[index(T::STATE_TYPE)] = std::move(state);
    }
    bool contains(StateType type) const { return m_states[index(type)] != nullptr; }

    // The commands' fixed waits (a Gateway reply, an unanswered request) pass through wait_limit, so a test
    // driver can shorten all of them at once (kelvo-invoke's KELVO_INVOKE_WAIT_SCALE). The product keeps 1.
    void set_wait_scale(double scale) { m_wait_scale = scale; }
    double wait_scale() const { return m_wait_scale; }
    std::chrono::milliseconds wait_limit(std::chrono::milliseconds fixed) const
    {
        return scaled_wait(fixed, m_wait_scale);
    }

    template <typename T>
    T& get() const
    {
        auto const& state = m_states[index(T::STATE_TYPE)];
        assert(state && "shared state is registered before commands run");
        return *static_cast<T*>(state.get());
    }

private:
    // Lets tests and fuzz targets fill a slot without building its subsystem (tests/support/shared_states_test_access.h).
    friend struct SharedStatesTestAccess;

    static constexpr std::size_t COUNT = 6;
    static std::size_t index(StateType type) { return static_cast<std::size_t>(type); }

    std::array<std::shared_ptr<void>, COUNT> m_states;
    double m_wait_scale = 1.0;
};
