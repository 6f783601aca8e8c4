// Request lines read ahead of their turn on two helper threads, their results handed back oldest first: a burst of
// large requests (the page's log batches) is parsed on several processors while the reading thread reads on and
// invokes in line order. Parsing is pure work on the line, so a wait for the oldest result is never longer than
// one parse. Used by one reading thread; the helpers start with the first line given and end with this object.
#pragma once

#include "app/bridge/invocation.h"
#include "runtime/task_pool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace request_reading {

using ParsedRequest = std::expected<Invocation, std::string>;

class RequestsParsedAhead {
public:
    using Parse = std::function<ParsedRequest(std::string&)>;

    explicit RequestsParsedAhead(Parse parse);
    // Waits for the parses in progress and joins the helpers.
    ~RequestsParsedAhead();

    RequestsParsedAhead(RequestsParsedAhead const&) = delete;
    RequestsParsedAhead& operator=(RequestsParsedAhead const&) = delete;

    // Starts parsing `line` (input line `number`) on a helper.
    void give(std::string line, std::uint64_t number);

    [[nodiscard]] std::size_t waiting() const { return m_lines.size(); }

    struct Taken {
        std::uint64_t number;
        ParsedRequest request;
    };
    // The oldest line given and not yet taken, once parsed; none when every line was taken.
    [[nodiscard]] std::optional<Taken> take_oldest();

private:
    struct Line {
        std::string text;
        std::uint64_t number = 0;
        std::optional<ParsedRequest> parsed; // set under m_mutex
    };

    Parse m_parse;
    std::mutex m_mutex;
    std::condition_variable m_parsed;
    std::deque<std::shared_ptr<Line>> m_lines; // the reading thread's alone
    // NB: Declared last, so it is shut down (its tasks run to their end) before what they use is gone.
    std::unique_ptr<runtime::TaskPool> m_helpers;
};

} // namespace request_reading
