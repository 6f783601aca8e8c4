// An application handle for broker tests: it records every event it is asked to emit and has a runtime of its
// own; dialogs close their slot unanswered.
#pragma once

#include "runtime/runtime.h"
#include "shell/app_handle.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace broker_test {

class RecordingApp final : public shell::AppHandle {
public:
    struct Event {
        std::string name;
        OrderedJson payload;
    };

    void emit_event(std::string_view event, OrderedJson const& payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({ std::string(event), payload });
    }
    void emit_event_to(std::string_view, std::string_view event, OrderedJson const& payload) override
    {
        emit_event(event, payload);
    }
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { return *m_runtime; }

    [[nodiscard]] std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::unique_ptr<runtime::Runtime> m_runtime = runtime::Runtime::create();
};

} // namespace broker_test
