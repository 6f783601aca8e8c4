#include "app/bridge/requests_parsed_ahead.h"

#include <utility>

namespace request_reading {

// Two helpers: beside the reading thread and the log writer that is what a burst of log batches keeps busy.
static constexpr std::size_t HELPERS = 2;

RequestsParsedAhead::RequestsParsedAhead(Parse parse) : m_parse(std::move(parse)) {}

RequestsParsedAhead::~RequestsParsedAhead()
{
    if (m_helpers)
        m_helpers->shutdown();
}

void RequestsParsedAhead::give(std::string text, std::uint64_t number)
{
    if (!m_helpers)
        m_helpers = std::make_unique<runtime::TaskPool>(runtime::TaskPoolOptions{
            .core_threads = HELPERS, .max_threads = HELPERS, .kept_threads = HELPERS});
    auto line = std::make_shared<Line>(Line{.text = std::move(text), .number = number, .parsed = std::nullopt});
    m_lines.push_back(line);
    auto parse = [this, line] {
        auto parsed = m_parse(line->text);
        std::lock_guard lock(m_mutex);
        line->parsed = std::move(parsed);
        m_parsed.notify_all();
    };
    // NB: Block, so a parse queued when the pool shuts down still runs: the reading thread may be waiting for it.
    if (!m_helpers->post(parse, runtime::OnShutdown::Block))
        parse();
}

auto RequestsParsedAhead::take_oldest() -> std::optional<Taken>
{
    if (m_lines.empty())
        return std::nullopt;
    auto line = std::move(m_lines.front());
    m_lines.pop_front();
    std::unique_lock lock(m_mutex);
    m_parsed.wait(lock, [&] { return line->parsed.has_value(); });
    return Taken{.number = line->number, .request = std::move(*line->parsed)};
}

} // namespace request_reading
