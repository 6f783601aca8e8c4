#include "gateway/runtime/line_reader.h"

#include "runtime/blocking_scope.h"

#include <array>

namespace gateway_runtime {

namespace {

constexpr std::size_t READ_CHUNK = 8192;
// A descriptor that fails every read would otherwise be reported for ever; after this many failures in a row the
// stream counts as ended.
constexpr unsigned MAX_ERRORS_IN_A_ROW = 16;

} // namespace

bool GatewayLineReader::has_pending() const
{
    return m_end || m_error || m_buffer.find('\n', m_scanned) != std::string::npos;
}

void GatewayLineReader::fill()
{
    std::array<char, READ_CHUNK> chunk{};
    auto got = platform_process::read_some(m_output, chunk);
    if (!got) {
        m_error = got.error().message();
        if (++m_errors_in_a_row >= MAX_ERRORS_IN_A_ROW)
            m_end = true;
        return;
    }
    m_errors_in_a_row = 0;
    if (got->would_block)
        return;
    if (got->bytes == 0) {
        m_end = true;
        return;
    }
    m_buffer.append(chunk.data(), got->bytes);
}

std::optional<LineRead> GatewayLineReader::take_ready()
{
    auto const feed = m_buffer.find('\n', m_scanned);
    if (feed != std::string::npos) {
        std::string line = m_buffer.substr(0, feed);
        m_buffer.erase(0, feed + 1);
        m_scanned = 0;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return LineRead{.status = LineStatus::Line, .text = std::move(line)};
    }
    m_scanned = m_buffer.size();
    if (m_error) {
        auto error = std::move(*m_error);
        m_error.reset();
        return LineRead{.status = LineStatus::Error, .text = std::move(error)};
    }
    if (!m_end)
        return std::nullopt;
    if (!m_buffer.empty()) {
        std::string line = std::move(m_buffer);
        m_buffer.clear();
        m_scanned = 0;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return LineRead{.status = LineStatus::Line, .text = std::move(line)};
    }
    return LineRead{.status = LineStatus::End, .text = {}};
}

LineRead GatewayLineReader::take_pending()
{
    if (auto ready = take_ready())
        return std::move(*ready);
    return LineRead{.status = LineStatus::TimedOut, .text = {}};
}

LineRead GatewayLineReader::read_line(std::optional<std::chrono::milliseconds> limit, int stop_fd)
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit)
        deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
        if (auto ready = take_ready())
            return std::move(*ready);
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left->count() <= 0)
                return LineRead{.status = LineStatus::TimedOut, .text = {}};
        }
        platform_process::WaitItem const items[] = {{.fd = m_output.fd(), .write = false},
                                                    {.fd = stop_fd, .write = false}};
        std::expected<std::vector<bool>, SystemError> ready;
        {
            runtime::BlockingScope waiting;
            ready = platform_process::wait_ready(items, left);
        }
        if (!ready)
            return LineRead{.status = LineStatus::Error, .text = ready.error().message()};
        if ((*ready)[1])
            return LineRead{.status = LineStatus::Stopped, .text = {}};
        if ((*ready)[0])
            fill();
    }
}

} // namespace gateway_runtime
