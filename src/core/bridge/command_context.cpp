#include "core/bridge/command_context.h"

#include "shell/app_handle.h"

#include <utility>

static Json const& null_json()
{
    static Json const s_null;
    return s_null;
}

Json const& CommandContext::member(std::string_view key) const
{
    if (!m_payload.is_object())
        return null_json();
    auto found = m_payload.find(key);
    return found == m_payload.end() ? null_json() : *found;
}

Json CommandContext::take(std::string_view key)
{
    if (!m_payload.is_object())
        return Json();
    auto found = m_payload.find(key);
    if (found == m_payload.end())
        return Json();
    return std::move(*found);
}

runtime::Runtime& CommandContext::runtime() const { return m_app.runtime(); }

void CommandContext::run_after_answer() noexcept
{
    auto work = std::exchange(m_after_answer, {});
    for (auto& step : work) {
        // NB: The answer is out already, so a step's exception has no one to go to; the steps after it still run.
        try {
            step();
        } catch (...) {
        }
    }
}
