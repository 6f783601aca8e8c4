// The stage records of a template install, deletion or maintenance step in the structured log: one "started"
// record as each stage begins and one record as the operation ends ("succeeded", or "failed" with the error code
// found in its error text), or "interrupted" when the trace goes while unfinished (an early return, a cancelled
// task, the application closing). Component "template-package-install", event "template.package.install.stage".
// Writing never fails the caller: a log failure is dropped. Grant secrets never reach a trace's data.
// A trace belongs to one operation on one thread at a time; records are written synchronously on that thread.
#pragma once

#include "support/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker::diagnostics {

inline constexpr std::string_view INSTALL_TRACE_COMPONENT = "template-package-install";
inline constexpr std::string_view INSTALL_TRACE_EVENT = "template.package.install.stage";
inline constexpr std::string_view UNCLASSIFIED_ERROR = "unclassified_error";

// The first token of the text (runs of ASCII letters, digits, ".", "_" and "-", at most 120 characters) that
// begins with "template.package.", "agent-core.template_lifecycle." or "template.maintenance.", else
// "unclassified_error".
[[nodiscard]] std::string install_error_code(std::string_view error_text);

class InstallTrace {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the clock in stage "entry"; writes nothing.
    explicit InstallTrace(std::string template_id, std::optional<std::string> execution_id = std::nullopt,
        std::optional<std::string> operation_id = std::nullopt);
    // "interrupted" for the current stage when not finished.
    ~InstallTrace();

    InstallTrace(InstallTrace const&) = delete;
    InstallTrace& operator=(InstallTrace const&) = delete;

    // Enters the stage (unfinished again) and writes its "started" record.
    void stage(std::string_view name);

    // The operation's end: "succeeded", or "failed" with the error text's code; the trace is then finished.
    template <class T>
    void complete(std::expected<T, std::string> const& result)
    {
        if (result)
            emit("succeeded");
        else
            emit("failed", result.error());
        m_finished = true;
    }

    // Set the data every later record carries; write nothing.
    void operation(std::string operation_id);
    void archive_bytes(std::uint64_t bytes);

    // One record for the current stage: outcome "started", "succeeded", "failed" or "interrupted".
    void emit(std::string_view outcome, std::optional<std::string_view> error_text = std::nullopt) const;

private:
    Clock::time_point m_started = Clock::now();
    Json m_data;
    std::string m_stage = "entry";
    bool m_finished = false;
};

} // namespace template_package_broker::diagnostics
