// A value together with the mutex that guards it. The value is reachable only inside with_locked(), so no caller
// can forget the lock. If a callback throws while holding the lock, the value may be half-updated; the mutex is
// then poisoned for good and every later call is refused instead of exposing the broken value.
// Any thread may call; the callback runs on the caller's thread with the lock held, so it must be quick and must
// not call back into code that could take the same lock.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

struct LockPoisoned {};

template <class T>
class PoisonableMutex {
public:
    PoisonableMutex() = default;
    explicit PoisonableMutex(T value)
        : m_value(std::move(value))
    {
    }

    PoisonableMutex(PoisonableMutex const&) = delete;
    PoisonableMutex& operator=(PoisonableMutex const&) = delete;

    // Runs f(value) under the lock and returns its result, or LockPoisoned without running f.
    // An exception from f poisons the mutex and is rethrown to the caller.
    // NB: There is deliberately no const overload: forming its return type would instantiate a generic
    // callback with a const value and break callbacks that modify it.
    template <class F>
    [[nodiscard]] auto with_locked(F&& f) -> std::expected<std::invoke_result_t<F, T&>, LockPoisoned>
    {
        using Result = std::invoke_result_t<F, T&>;
        // NB: A reference result would let the caller reach the value after the lock is released.
        static_assert(!std::is_reference_v<Result>, "with_locked callbacks must return values, not references");

        std::lock_guard guard(m_mutex);
        if (m_poisoned.load(std::memory_order_acquire))
            return std::unexpected(LockPoisoned {});
        try {
            if constexpr (std::is_void_v<Result>) {
                std::forward<F>(f)(m_value);
                return {};
            } else {
                return std::forward<F>(f)(m_value);
            }
        } catch (...) {
            m_poisoned.store(true, std::memory_order_release);
            throw;
        }
    }

    [[nodiscard]] bool is_poisoned() const { return m_poisoned.load(std::memory_order_acquire); }

    // Lets tests reach the refusal path without throwing through a real callback.
    void poison_for_test() { m_poisoned.store(true, std::memory_order_release); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned { false };
    T m_value {};
};
