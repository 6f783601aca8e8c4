// What a command body sees: its validated arguments, the shared states and the application handle.
// Argument reading has already checked every declared argument's presence and type, so the
// accessors below cannot fail for a declared key. A body may also leave work for after its answer.
#pragma once

#include "core/bridge/shared_states.h"
#include "support/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
}
namespace runtime {
class Runtime;
}

class CommandContext {
public:
    CommandContext(std::string_view command, Json payload, SharedStates const& states, shell::AppHandle& app)
        : m_command(command), m_payload(std::move(payload)), m_states(states), m_app(app)
    {
    }
    ~CommandContext() { run_after_answer(); }
    CommandContext(CommandContext const&) = delete;
    CommandContext& operator=(CommandContext const&) = delete;

    std::string_view command() const { return m_command; }

    // A declared argument decoded into T (std::string, bool, integers, std::vector<...>, Json).
    template <typename T>
    T get(std::string_view key) const
    {
        return member(key).get<T>();
    }
    // A declared optional argument: none when absent or null.
    template <typename T>
    std::optional<T> get_optional(std::string_view key) const
    {
        auto const& value = member(key);
        if (value.is_null())
            return std::nullopt;
        return value.get<T>();
    }
    // The raw JSON of an argument; null when absent.
    Json const& value(std::string_view key) const { return member(key); }
    // Moves an argument out, for large values (byte lists, attachments).
    Json take(std::string_view key);
    template <typename T>
    T& state() const
    {
        return m_states.get<T>();
    }
    // Every registered state, for a body that takes one only when it is there.
    SharedStates const& states() const { return m_states; }
    shell::AppHandle& app() const { return m_app; }
    runtime::Runtime& runtime() const;
    // A fixed wait of the command, as the test seam in SharedStates may shorten it.
    std::chrono::milliseconds wait_limit(std::chrono::milliseconds fixed) const { return m_states.wait_limit(fixed); }

    // Work the user need not wait for, such as removing the command's scratch folder: it runs on the command's
    // thread once the answer is sent, in the order given.
    void after_answer(std::move_only_function<void()> work) { m_after_answer.push_back(std::move(work)); }
    // Runs what after_answer() left, once; the dispatcher calls it after the answer, the context's end otherwise.
    void run_after_answer() noexcept;

private:
    Json const& member(std::string_view key) const;

    std::string_view m_command;
    Json m_payload;
    SharedStates const& m_states;
    shell::AppHandle& m_app;
    std::vector<std::move_only_function<void()>> m_after_answer;
};
