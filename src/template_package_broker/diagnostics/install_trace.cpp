/*
 * Forms the log records of one operation and writes them. The constructor seeds a set of data, the
 * setters change it for later records, and emit copies it and adds the stage, the elapsed time and
 * any error code. The finished flag, cleared by stage and set by complete, decides whether the
 * destructor writes a last record.
 */
#include "template_package_broker/diagnostics/install_trace.h"

#include "logging/log_writer.h"
#include "support/ascii.h"

#include <algorithm>
#include <array>

namespace template_package_broker::diagnostics {

static constexpr std::size_t MAX_ERROR_CODE_CHARS = 120;

static bool is_error_code_char(char c)
{
    return ascii::is_alnum(c) || c == '.' || c == '_'
        || c == '-';
}

std::string install_error_code(std::string_view error_text)
{
    static constexpr std::array<std::string_view, 3> PREFIXES = { "template.package.",
        "agent-core.template_lifecycle.", "template.maintenance." };
    std::size_t at = 0;
    // In "open failed: template.package.digest_mismatch" the tokens "open" and "failed" match no
    // prefix, so the third token is returned.
    while (at < error_text.size()) {
        if (!is_error_code_char(error_text[at])) {
            ++at;
            continue;
        }
        auto end = at;
        while (end < error_text.size() && is_error_code_char(error_text[end]))
            ++end;
        auto const token = error_text.substr(at, end - at);
        // Moves past the token before it is judged, so an overlong one is skipped whole, not cut
        // to the limit.
        at = end;
        if (token.size() > MAX_ERROR_CODE_CHARS)
            continue;
        // A prefix counts only at the start of a token: "x-template.package.a" is one token and
        // does not match.
        for (auto const prefix : PREFIXES) {
            if (token.starts_with(prefix))
                return std::string(token);
        }
    }
    return std::string(UNCLASSIFIED_ERROR);
}

InstallTrace::InstallTrace(
    std::string template_id, std::optional<std::string> execution_id, std::optional<std::string> operation_id)
    : m_data { { "templateId", std::move(template_id) },
        { "executionId", execution_id ? Json(std::move(*execution_id)) : Json(nullptr) },
        { "operationId", operation_id ? Json(std::move(*operation_id)) : Json(nullptr) } }
{
}

InstallTrace::~InstallTrace()
{
    if (!m_finished)
        emit("interrupted");
}

void InstallTrace::stage(std::string_view name)
{
    m_stage = std::string(name);
    // A stage entered after complete opens the trace again, and the destructor reports it unless
    // another complete follows.
    m_finished = false;
    emit("started");
}

void InstallTrace::operation(std::string operation_id) { m_data["operationId"] = std::move(operation_id); }

void InstallTrace::archive_bytes(std::uint64_t bytes) { m_data["archiveBytes"] = bytes; }

void InstallTrace::emit(std::string_view outcome, std::optional<std::string_view> error_text) const
{
    try {
        // Works on a copy, so the error code of one record cannot carry over into the next.
        auto data = m_data;
        data["stage"] = m_stage;
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_started);
        data["elapsedMs"] = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));
        if (error_text)
            data["errorCode"] = install_error_code(*error_text);
        logging::LogInput record;
        record.level = (outcome == "failed" || outcome == "interrupted") ? "warn" : "info";
        record.source = std::string(logging::NATIVE_SOURCE);
        record.component = std::string(INSTALL_TRACE_COMPONENT);
        record.event = std::string(INSTALL_TRACE_EVENT);
        record.outcome = std::string(outcome);
        // This const access does not add a missing key. The constructor stores the key even
        // without an execution, as null.
        if (auto const& execution = m_data["executionId"]; execution.is_string())
            record.trace_id = execution.get<std::string>();
        record.data = std::move(data);
        (void)logging::write_log(record);
    } catch (...) {
        // A record that cannot be formed is skipped: tracing never fails the operation, nor a destructor.
    }
}

} // namespace template_package_broker::diagnostics
