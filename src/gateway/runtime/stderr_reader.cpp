#include "gateway/runtime/stderr_reader.h"

#include "gateway/runtime/events.h"
#include "gateway/runtime/frame_accessors.h"
#include "gateway/runtime/gateway_log.h"
#include "gateway/runtime/runtime_state.h"
#include "logging/runtime_log_config.h"
#include "logging/truncate.h"
#include "runtime/blocking_scope.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"
#include "support/strict_json.h"

#include <array>
#include <memory>

namespace gateway_runtime {

namespace {

constexpr std::size_t STDERR_READ_CHUNK = 8192;
constexpr std::size_t MAX_STDERR_LINE_BYTES = 65'536;
constexpr std::array<std::string_view, 2> STRUCTURED_PREFIXES = {"[kelvo-provider] ", "[kelvo-cua] "};
constexpr std::array<std::string_view, 6> WARNING_ENDINGS = {".error",  "_error",      ".failed",
                                                             "_failed", ".retry_wait", "_retry_wait"};
// Read errors in a row after which the stream counts as broken; each one waits for the descriptor first.
constexpr unsigned MAX_STDERR_ERRORS_IN_A_ROW = 64;

bool ends_with_warning(std::string_view event)
{
    for (auto ending : WARNING_ENDINGS) {
        if (event.ends_with(ending))
            return true;
    }
    return false;
}

class StderrLines {
public:
    StderrLines(GatewayApp const& app, std::uint32_t pid)
        : m_app(app), m_pid(pid), m_debug(logging::debug_stderr_enabled())
    {
    }

    // NB: A line is held to MAX_STDERR_LINE_BYTES: the Gateway can write megabytes without a line end, and
    // nothing reads more of a diagnostic line than its start.
    void append(std::string_view bytes)
    {
        while (!bytes.empty()) {
            auto const feed = bytes.find('\n');
            auto const piece = bytes.substr(0, feed);
            if (!m_dropping) {
                auto const room = MAX_STDERR_LINE_BYTES - m_pending.size();
                m_pending.append(piece.substr(0, room));
                if (piece.size() > room) {
                    emit(m_pending, Cut::Yes);
                    m_pending.clear();
                    m_dropping = true; // until the line's end
                }
            }
            if (feed == std::string_view::npos)
                return;
            if (!m_dropping)
                emit(m_pending, Cut::No);
            m_pending.clear();
            m_dropping = false;
            bytes.remove_prefix(feed + 1);
        }
    }

    void finish()
    {
        if (!m_pending.empty() && !m_dropping)
            emit(m_pending, Cut::No);
        m_pending.clear();
    }

private:
    enum class Cut { No, Yes };

    // A cut line is one warning that says so, whatever the line is.
    void emit(std::string_view raw, Cut cut)
    {
        if (cut == Cut::No && raw.ends_with('\r'))
            raw.remove_suffix(1);
        auto const line = logging::replace_invalid_utf8(raw);
        // NB: The note goes first: the record keeps only the start of a long message.
        if (cut == Cut::Yes)
            log_warn(str_cat("Gateway stderr line cut at ", MAX_STDERR_LINE_BYTES, " bytes, the rest dropped: ", line));
        else if (auto const message = str_cat("Gateway stderr: ", line); gateway_stderr_is_warning(line))
            log_warn(message);
        else
            log_info(message);
        if (m_debug)
            emit_gateway_event(m_app, "gateway:debug",
                               OrderedJson{{"pid", m_pid}, {"source", "gateway-stderr"}, {"message", line}});
    }

    GatewayApp m_app;
    std::uint32_t m_pid;
    bool m_debug;
    std::string m_pending;
    bool m_dropping = false; // the rest of a cut line is being skipped
};

} // namespace

bool gateway_stderr_is_warning(std::string_view line)
{
    std::string_view rest;
    bool tagged = false;
    for (auto prefix : STRUCTURED_PREFIXES) {
        if (line.starts_with(prefix)) {
            rest = line.substr(prefix.size());
            tagged = true;
            break;
        }
    }
    if (!tagged)
        return true;
    auto const body = strict_json::parse_outside(rest);
    if (!body)
        return true;
    auto event = string_member(&*body, "event");
    if (!event)
        return false;
    return ends_with_warning(*event);
}

void read_gateway_stderr(GatewayApp const& app, std::uint32_t pid, platform_process::PipeEnd const& stderr_pipe)
{
    StderrLines lines(app, pid);
    int const stop_fd = gateway_stop_fd(app);
    bool stopping = false;
    unsigned errors_in_a_row = 0;
    std::array<char, STDERR_READ_CHUNK> chunk{};
    for (;;) {
        auto got = platform_process::read_some(stderr_pipe, chunk);
        if (!got) {
            // NB: A failed read leaves the stream open; the next wait tells whether there is more to drain.
            if (++errors_in_a_row >= MAX_STDERR_ERRORS_IN_A_ROW) {
                log_warn(str_cat("Gateway stderr read failed pid=", pid, " error=", got.error().message()));
                break;
            }
        } else if (got->bytes > 0) {
            errors_in_a_row = 0;
            lines.append(std::string_view(chunk.data(), got->bytes));
            continue;
        } else if (!got->would_block) {
            break;
        }
        if (stopping)
            break;
        platform_process::WaitItem const items[] = {{.fd = stderr_pipe.fd(), .write = false},
                                                    {.fd = stop_fd, .write = false}};
        std::expected<std::vector<bool>, SystemError> ready;
        {
            runtime::BlockingScope waiting;
            ready = platform_process::wait_ready(items, std::nullopt);
        }
        if (!ready)
            break;
        // After a stop request what is already written is still taken, then the reader ends.
        stopping = (*ready)[1];
    }
    lines.finish();
}

void spawn_gateway_stderr_reader(GatewayApp const& app, std::uint32_t pid, platform_process::PipeEnd stderr_pipe)
{
    if (!app.shell)
        return;
    std::optional<SupervisorLifetime::TaskToken> token;
    if (app.state)
        token.emplace(app.state->supervisor());
    auto pipe = std::make_shared<platform_process::PipeEnd>(std::move(stderr_pipe));
    app.shell->runtime().spawn([app, pid, pipe, token = std::move(token)]() mutable {
        read_gateway_stderr(app, pid, *pipe);
    });
}

} // namespace gateway_runtime
