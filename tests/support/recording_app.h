// Test helper: an application handle that records the interface events it is asked to send, with a real
// runtime for the tasks that handlers start.
#pragma once

#include "runtime/runtime.h"
#include "shell/app_handle.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RecordingApp final : public shell::AppHandle {
public:
    struct Event {
        std::string label; // "*" for every window
        std::string name;
        Json payload;
    };

    RecordingApp() : m_runtime(runtime::Runtime::create()) {}
    ~RecordingApp() override { m_runtime->shutdown(); }

    void emit_event(std::string_view event, OrderedJson const& payload) override { record("*", event, payload); }
    void emit_event_to(std::string_view label, std::string_view event, OrderedJson const& payload) override
    {
        record(label, event, payload);
    }
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { return *m_runtime; }

    std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear_events()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    void record(std::string_view label, std::string_view event, Json const& payload)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(label), std::string(event), payload});
    }

    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::unique_ptr<runtime::Runtime> m_runtime;
};
