// The line protocol of kelvo-invoke, shared by its headless and its GTK driver: one {"cmd": NAME, "args": OBJECT}
// request per input line (args may be omitted), one {"id": N, "ok": VALUE} or {"id": N, "error": VALUE} line
// per answer in the order answers complete (N = the input line number, from 1), and one
// {"event": NAME, "payload": VALUE} line per interface event; a raw byte answer is {"id": N, "bytes": BASE64}.
// Thread-safe: answers and events may be written from any thread.
#pragma once

#include "core/bridge/invocation.h"
#include "support/json.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string_view>

namespace app_run {

class RequestLines {
public:
    explicit RequestLines(std::ostream& output);

    void write_event(std::string_view event, OrderedJson const& payload);
    void write_event(std::string_view event, ReadyJson const& payload);
    void write(OrderedJson const& line);

    // Reads requests until end of input and hands each to `invoke` with its reply in place; a line that is not
    // a request is answered with its error at once. Then waits until every request has been answered.
    void read_all(std::istream& input, std::function<void(Invocation&&)> const& invoke);

    // Waits up to the limit until no request waits for its answer; whether none does.
    [[nodiscard]] bool wait_until_answered(std::chrono::milliseconds limit);

private:
    void write_event(std::string_view event, std::string_view payload_text);
    void answer(std::uint64_t id, CommandResult const& result);
    void write_answer(std::uint64_t id, OrderedJson const& value);
    void write_answer(std::uint64_t id, ReadyJson const& ready);
    void finish_answer();

    std::ostream& m_output;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_pending = 0;
};

} // namespace app_run
