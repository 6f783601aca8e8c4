#include "app/run/request_lines.h"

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
    write_event(event, std::string_view(ready_json::dump_json(payload)));
}

void RequestLines::write_event(std::string_view event, ReadyJson const& payload)
{
    write_event(event, payload.text());
}

void RequestLines::write_event(std::string_view event, std::string_view payload_text)
{
    // NB: Written in pieces, as {"event": NAME, "payload": VALUE} would be: the payload, large as a frame's data
    // may make it, is not copied into the line.
    auto const head = str_cat(R"({"event":)", ready_json::dump_json(OrderedJson(event)), R"(,"payload":)");
    std::lock_guard lock(m_mutex);
    m_output << head << payload_text << "}\n";
    m_output.flush();
}

void RequestLines::answer(std::uint64_t id, CommandResult const& result)
{
    // The envelope's keys stay in the order they have always had; the answer inside keeps its own.
    if (!result)
        write(OrderedJson{{"error", result.error().value()}, {"id", id}});
    else
        std::visit([&](auto const& answer) { write_answer(id, answer); }, *result);
    finish_answer();
}

void RequestLines::write_answer(std::uint64_t id, OrderedJson const& value)
{
    // A raw byte answer has no JSON form; it travels as base64 text under its own key.
    write(value.is_binary() ? OrderedJson{{"id", id}, {"bytes", shell::bytes_as_base64(value)}}
                            : OrderedJson{{"id", id}, {"ok", value}});
}

void RequestLines::write_answer(std::uint64_t id, ReadyJson const& ready)
{
    // NB: Written in three pieces rather than one line: the text may be hundreds of megabytes.
    auto const head = str_cat(R"({"id":)", id, R"(,"ok":)");
    std::lock_guard lock(m_mutex);
    m_output << head << ready.text() << "}\n";
    m_output.flush();
}

void RequestLines::finish_answer()
{
    std::lock_guard lock(m_mutex);
    --m_pending;
    m_idle.notify_all();
}

void RequestLines::read_all(std::istream& input, std::function<void(Invocation&&)> const& invoke)
{
    // NB: A stream tied to the output flushes it before every read, from this thread and without the
    // output lock, racing the pool threads that write answers: lines came out twice or torn. Every line
    // is flushed when written, so the tie buys nothing.
    input.tie(nullptr);
    std::string line;
    std::uint64_t line_number = 0;
    while (std::getline(input, line)) {
        ++line_number;
        if (is_blank(line))
            continue;
        {
            std::lock_guard lock(m_mutex);
            ++m_pending;
        }
        auto request = parse_request(line);
        if (!request) {
            answer(line_number, command_failure(request.error()));
            continue;
        }
        request->reply = [this, id = line_number](CommandResult result) { answer(id, result); };
        invoke(std::move(*request));
    }
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_pending == 0; });
}

bool RequestLines::wait_until_answered(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, limit, [this] { return m_pending == 0; });
}

} // namespace app_run
