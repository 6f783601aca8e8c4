// Test helper: an application handle with no windows, which drops the interface events it is asked to send, and
// a real runtime of the test's chosen size for the bodies that use its pools.
#pragma once

#include "runtime/runtime.h"
#include "shell/app_handle.h"

#include <memory>

namespace test_support {

class SilentApp final : public shell::AppHandle {
public:
    explicit SilentApp(runtime::RuntimeOptions options = {}) : m_runtime(runtime::Runtime::create(options)) {}
    ~SilentApp() override { m_runtime->shutdown(); }

    void emit_event(std::string_view, OrderedJson const&) override {}
    void emit_event_to(std::string_view, std::string_view, OrderedJson const&) override {}
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { return *m_runtime; }

private:
    std::unique_ptr<runtime::Runtime> m_runtime;
};

} // namespace test_support
