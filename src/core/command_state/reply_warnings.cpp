/*
 * Reports each troubled command once through an installable sink. Both warning functions first
 * pass the identifier through one shared record of reported ones, so after a time-out warning the
 * late answer to that command stays silent.
 */
#include "core/command_state/reply_warnings.h"

#include "support/str_cat.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace command_state {

namespace {

// Identifiers are never reused within a run, so the oldest can be forgotten once many were reported.
constexpr std::size_t REMEMBERED_IDS = 4096;

std::atomic<ReplyWarningSink> g_sink{nullptr};

class ReportedIds {
public:
    // Whether the identifier is new; it is remembered from here on.
    bool first_report(std::string_view command_id)
    {
        std::lock_guard lock(m_mutex);
        if (!m_ids.emplace(command_id).second)
            return false;
        m_order.emplace_back(command_id);
        // The 4097th new identifier pushes out the first; set and queue must change together, or
        // forgotten identifiers would stay in the set.
        if (m_order.size() > REMEMBERED_IDS) {
            m_ids.erase(m_order.front());
            m_order.pop_front();
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::set<std::string, std::less<>> m_ids;
    std::deque<std::string> m_order;
};

ReportedIds& reported_ids()
{
    static ReportedIds ids;
    return ids;
}

void emit(std::string const& message)
{
    // Runs after the record's lock is released, so a slow sink does not hold up other reporters.
    if (auto sink = g_sink.load())
        sink(message);
}

} // namespace

void set_reply_warning_sink(ReplyWarningSink sink) { g_sink.store(sink); }

void warn_reply_abandoned(std::string_view command_id, std::string_view operation, std::chrono::milliseconds limit)
{
    // The identifier counts as reported even if no sink is installed yet.
    if (!reported_ids().first_report(command_id))
        return;
    emit(str_cat("Gateway command gave up waiting for its reply commandId=", command_id, " operation=", operation,
                 " limitMs=", limit.count()));
}

void warn_unclaimed_reply(std::string_view command_id)
{
    if (!reported_ids().first_report(command_id))
        return;
    emit(str_cat("Gateway answered a command that is no longer waiting commandId=", command_id));
}

} // namespace command_state
