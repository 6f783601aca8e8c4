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
// The room kept between lines; a buffer grown larger by an unusual frame is given back once that frame is out.
constexpr std::size_t RETAINED_BUFFER_BYTES = 8 << 20;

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
    // NB: Read straight into the buffer's tail, without clearing the room first: a large frame is then copied
    // once, not once more per read.
    if (m_start > 0 && m_start * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_start);
        m_scanned -= std::min(m_scanned, m_start);
        m_start = 0;
    }
    std::size_t const used = m_buffer.size();
    std::expected<platform_process::IoResult, SystemError> got;
    m_buffer.resize_and_overwrite(used + LINE_READ_CHUNK, [&](char* data, std::size_t) noexcept {
        got = platform_process::read_some(m_output, std::span<char>(data + used, LINE_READ_CHUNK));
        return used + (got && !got->would_block ? got->bytes : 0);
    });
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

// Hands out the bytes from start up to `end` as one line, without its carriage return.
static LineView line_of(std::string const& buffer, std::size_t& start, std::size_t end, std::size_t next)
{
    std::string_view line(buffer.data() + start, end - start);
    start = next;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return LineView{.status = LineStatus::Line, .text = line};
}

std::optional<LineView> GatewayLineReader::take_ready()
{
    // NB: A buffer handed out whole is emptied here, on the next call, so the view of its last line stays valid
    // until then; only an unusually large one gives its room back.
    if (m_start > 0 && m_start >= m_buffer.size()) {
        if (m_buffer.capacity() > RETAINED_BUFFER_BYTES)
            m_buffer = std::string();
        else
            m_buffer.clear();
        m_start = 0;
        m_scanned = 0;
    }
    auto const feed = m_buffer.find('\n', std::max(m_scanned, m_start));
    if (feed != std::string::npos) {
        m_scanned = 0;
        return line_of(m_buffer, m_start, feed, feed + 1);
    }
    m_scanned = m_buffer.size();
    if (m_error) {
        m_taken_error = std::move(*m_error);
        m_error.reset();
        return LineView{.status = LineStatus::Error, .text = m_taken_error};
    }
    if (!m_end)
        return std::nullopt;
    if (m_start < m_buffer.size()) {
        m_scanned = 0;
        return line_of(m_buffer, m_start, m_buffer.size(), m_buffer.size());
    }
    return LineView{.status = LineStatus::End, .text = {}};
}

LineView GatewayLineReader::take_pending()
{
    if (auto ready = take_ready())
        return *ready;
    return LineView{.status = LineStatus::TimedOut, .text = {}};
}

void GatewayLineReader::release_taken_line()
{
    if (m_buffer.capacity() <= RETAINED_BUFFER_BYTES)
        return;
    // NB: What was read past the line (the start of the next one, usually far smaller) moves to a buffer of its
    // own, so the large one goes even when the Gateway wrote on at once.
    m_buffer = m_start < m_buffer.size() ? m_buffer.substr(m_start) : std::string();
    m_start = 0;
    m_scanned = 0;
}

LineRead GatewayLineReader::read_line(std::optional<std::chrono::milliseconds> limit, int stop_fd)
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit)
        deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
        if (auto ready = take_ready())
            return LineRead{.status = ready->status, .text = std::string(ready->text)};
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
