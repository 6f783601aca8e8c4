#include "gateway/runtime/line_reader.h"

#include "runtime/blocking_scope.h"

#include <algorithm>
#include <array>
#include <span>

namespace gateway_runtime {

namespace {

// As much as a pipe holds by default, so a large frame comes in few reads.
constexpr std::size_t LINE_READ_CHUNK = 65536;
// A descriptor that fails every read would otherwise be reported for ever; after this many failures in a row the
// stream counts as ended.
constexpr unsigned MAX_LINE_ERRORS_IN_A_ROW = 16;
constexpr std::size_t LARGE_LINE_BYTES = 4 * LINE_READ_CHUNK;

} // namespace

bool GatewayLineReader::has_pending() const
{
    if (m_end || m_error)
        return true;
    if (m_buffer.find('\n', std::max(m_scanned, m_start)) != std::string::npos)
        return true;
    // NB: Remembered, so a long line arriving in many reads is scanned once, not once per read.
    m_scanned = m_buffer.size();
    return false;
}

void GatewayLineReader::fill()
{
    // NB: Read straight into the buffer's tail: a large frame is then copied once, not once more per read.
    if (m_start > 0 && m_start * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_start);
        m_scanned -= std::min(m_scanned, m_start);
        m_start = 0;
    }
    std::size_t const used = m_buffer.size();
    m_buffer.resize(used + LINE_READ_CHUNK);
    auto got = platform_process::read_some(m_output, std::span<char>(m_buffer.data() + used, LINE_READ_CHUNK));
    m_buffer.resize(used + (got && !got->would_block ? got->bytes : 0));
    if (!got) {
        m_error = got.error().message();
        if (++m_errors_in_a_row >= MAX_LINE_ERRORS_IN_A_ROW)
            m_end = true;
        return;
    }
    m_errors_in_a_row = 0;
    if (got->would_block)
        return;
    if (got->bytes == 0)
        m_end = true;
}

// Hands out the bytes from m_start up to `end` as one line, without its carriage return.
static LineRead line_of(std::string& buffer, std::size_t& start, std::size_t end, std::size_t next)
{
    std::string line;
    if (start == 0 && next == buffer.size() && end >= LARGE_LINE_BYTES) {
        // A large line that is the whole buffer is taken over instead of copied; small ones are copied, so the
        // buffer keeps its room for the next read.
        line.swap(buffer);
        line.resize(end);
    } else {
        line.assign(buffer, start, end - start);
        start = next;
    }
    if (start >= buffer.size()) {
        buffer.clear();
        start = 0;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return LineRead{.status = LineStatus::Line, .text = std::move(line)};
}

std::optional<LineRead> GatewayLineReader::take_ready()
{
    auto const feed = m_buffer.find('\n', std::max(m_scanned, m_start));
    if (feed != std::string::npos) {
        m_scanned = 0;
        return line_of(m_buffer, m_start, feed, feed + 1);
    }
    m_scanned = m_buffer.size();
    if (m_error) {
        auto error = std::move(*m_error);
        m_error.reset();
        return LineRead{.status = LineStatus::Error, .text = std::move(error)};
    }
    if (!m_end)
        return std::nullopt;
    if (m_start < m_buffer.size()) {
        m_scanned = 0;
        return line_of(m_buffer, m_start, m_buffer.size(), m_buffer.size());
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
