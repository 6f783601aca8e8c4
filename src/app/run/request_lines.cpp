#include "app/run/request_lines.h"

#include "app/bridge/requests_parsed_ahead.h"
#include "app/bridge/streamed_request.h"
#include "logging/log_batch_stream.h"
#include "shell/bridge_message.h"
#include "support/ready_json.h"
#include "support/str_cat.h"
#include "support/strict_json.h"

#include <array>
#include <istream>
#include <ostream>
#include <string>

namespace app_run {

static std::expected<Invocation, std::string> parse_request(std::string const& line)
{
    // As strict as the page's bridge: a repeated key (in `files` items, say) is refused, not silently merged.
    auto parsed = strict_json::parse(line, shell::MAX_BRIDGE_MESSAGE_DEPTH);
    if (!parsed)
        return std::unexpected(parsed.error() == strict_json::ReadError::DuplicateKey
                ? "request line repeats a key"
                : "request line is not valid JSON");
    Json request = std::move(*parsed);
    if (!request.is_object())
        return std::unexpected("request line must be a JSON object");
    auto command = request.find("cmd");
    if (command == request.end() || !command->is_string())
        return std::unexpected("request line needs a text \"cmd\"");
    auto args = request.find("args");
    Json payload = args == request.end() ? Json::object() : std::move(*args);
    return Invocation{.command = command->get<std::string>(), .payload = std::move(payload), .reply = {}};
}

static request_reading::ParsedRequest read_request(std::string& line)
{
    if (auto streamed = streamed_request::read_streamed_request(line, logging::STREAMED_COMMANDS))
        return std::move(*streamed);
    return parse_request(line);
}

static bool is_blank(std::string const& line)
{
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

RequestLines::RequestLines(std::ostream& output) : m_output(output) {}

void RequestLines::write(OrderedJson const& line)
{
    std::string text = ready_json::dump_json(line);
    std::lock_guard lock(m_mutex);
    m_output << text << '\n';
    m_output.flush();
}

void RequestLines::write_event(std::string_view event, OrderedJson const& payload)
{
    // NB: Written in pieces, as {"event": NAME, "payload": VALUE} would be: a payload that holds a large ready
    // text is neither copied into the line nor serialised again.
    auto const head = str_cat(R"({"event":)", ready_json::dump_json(OrderedJson(event)), R"(,"payload":)");
    std::lock_guard lock(m_mutex);
    m_output << head;
    ready_json::write_json(payload, [this](std::string_view piece) { m_output << piece; });
    m_output << "}\n";
    m_output.flush();
}

void RequestLines::answer(std::uint64_t id, CommandResult const& result)
{
    if (result) {
        if (auto const text = ready_json_text(*result)) {
            // NB: Written in three pieces rather than one line: the text may be hundreds of megabytes.
            auto const head = str_cat(R"({"id":)", id, R"(,"ok":)");
            {
                std::lock_guard lock(m_mutex);
                m_output << head << *text << "}\n";
                m_output.flush();
            }
            finish_answer();
            return;
        }
    }
    // The envelope's keys stay in the order they have always had; the answer inside keeps its own.
    // A raw byte answer has no JSON form; it travels as base64 text under its own key.
    OrderedJson line = !result               ? OrderedJson{{"error", result.error().value()}, {"id", id}}
                       : result->is_binary() ? OrderedJson{{"id", id}, {"bytes", shell::bytes_as_base64(*result)}}
                                             : OrderedJson{{"id", id}, {"ok", *result}};
    write(line);
    finish_answer();
}

void RequestLines::finish_answer()
{
    std::lock_guard lock(m_mutex);
    --m_pending;
    m_idle.notify_all();
}

// At most this many lines are read ahead of the one invoked next.
static constexpr std::size_t MOST_PARSED_AHEAD = 4;

void RequestLines::read_all(std::istream& input, std::function<void(Invocation&&)> const& invoke)
{
    // NB: A stream tied to the output flushes it before every read, from this thread and without the
    // output lock, racing the pool threads that write answers: lines came out twice or torn. Every line
    // is flushed when written, so the tie buys nothing.
    input.tie(nullptr);
    auto invoke_parsed = [&](std::uint64_t id, request_reading::ParsedRequest request) {
        if (!request) {
            answer(id, command_failure(request.error()));
            return;
        }
        request->reply = [this, id](CommandResult result) { answer(id, result); };
        invoke(std::move(*request));
    };
    // NB: Only lines of the streamed commands are parsed ahead, and only while more input is already here: a
    // lone request is read on this thread at once, and every other command is invoked after the lines before it,
    // in input order, as if all were read here.
    request_reading::RequestsParsedAhead ahead(read_request);
    auto invoke_ahead = [&](std::size_t keep) {
        while (ahead.waiting() > keep) {
            auto taken = ahead.take_oldest();
            invoke_parsed(taken->number, std::move(taken->request));
        }
    };
    std::string line;
    std::uint64_t line_number = 0;
    for (;;) {
        // Nothing more to read yet: what was read ahead is answered before this thread waits for input.
        if (input.rdbuf()->in_avail() <= 0)
            invoke_ahead(0);
        if (!std::getline(input, line))
            break;
        ++line_number;
        if (is_blank(line))
            continue;
        {
            std::lock_guard lock(m_mutex);
            ++m_pending;
        }
        bool const more_here = input.rdbuf()->in_avail() > 0;
        if ((more_here || ahead.waiting() > 0)
            && streamed_request::names_streamed_command(line, logging::STREAMED_COMMANDS)) {
            ahead.give(std::move(line), line_number);
            line.clear();
            invoke_ahead(MOST_PARSED_AHEAD - 1);
            continue;
        }
        invoke_ahead(0);
        invoke_parsed(line_number, read_request(line));
    }
    invoke_ahead(0);
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_pending == 0; });
}

bool RequestLines::wait_until_answered(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, limit, [this] { return m_pending == 0; });
}

} // namespace app_run
