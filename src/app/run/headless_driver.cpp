#include "app/run/headless_driver.h"

#include "app/run/backend.h"
#include "shell/bridge_message.h"
#include "gateway/runtime/gateway_app.h"
#include "gateway/runtime/supervisor.h"
#include "logging/log_batch_writer.h"
#include "runtime/runtime.h"
#include "shell/bridge_message.h"
#include "shell/headless_shell.h"
#include "support/str_cat.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

namespace app_run {

namespace {

// Serialises output lines and counts the calls still waiting for their answer.
class OutputLines {
public:
    explicit OutputLines(std::ostream& output) : m_output(output) {}

    void write(OrderedJson const& line)
    {
        std::string text = line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        std::lock_guard lock(m_mutex);
        m_output << text << '\n';
        m_output.flush();
    }

    void call_started()
    {
        std::lock_guard lock(m_mutex);
        ++m_pending;
    }

    void answer(std::uint64_t id, CommandResult const& result)
    {
        // The envelope's keys stay in the order they have always had; the answer inside keeps its own.
        // A raw byte answer has no JSON form; it travels as base64 text under its own key.
        OrderedJson line = !result            ? OrderedJson{{"error", result.error().value()}, {"id", id}}
                           : result->is_binary() ? OrderedJson{{"id", id}, {"bytes", shell::bytes_as_base64(*result)}}
                                                 : OrderedJson{{"id", id}, {"ok", *result}};
        write(line);
        std::lock_guard lock(m_mutex);
        --m_pending;
        m_idle.notify_all();
    }

    void wait_until_answered()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_pending == 0; });
    }

private:
    std::ostream& m_output;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_pending = 0;
};

} // namespace

static std::expected<Invocation, std::string> parse_request(std::string const& line)
{
    // As strict as the page's bridge: a repeated key (in `files` items, say) is refused, not silently merged.
    auto parsed = shell::parse_strict_json(line);
    if (!parsed)
        return std::unexpected(Json::accept(line) ? "request line repeats a key" : "request line is not valid JSON");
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

int run_headless(std::istream& input, std::ostream& output)
{
    // NB: A stream tied to the output flushes it before every read, from this thread and without the
    // output lock, racing the pool threads that write answers: lines came out twice or torn. Every line
    // is flushed when written, so the tie buys nothing.
    input.tie(nullptr);
    OutputLines lines(output);
    auto runtime = runtime::Runtime::create();
    shell::HeadlessShell shell(std::move(runtime), [&lines](OrderedJson const& event) { lines.write(event); });
    auto backend = Backend::start(shell);
    if (!backend) {
        std::cerr << "kelvo: " << backend.error() << '\n';
        return 1;
    }
    auto const gateway = gateway_runtime::gateway_app(shell, (*backend)->states());
    gateway_runtime::spawn_gateway_runtime_supervisor(gateway);

    std::string line;
    std::uint64_t line_number = 0;
    while (std::getline(input, line)) {
        ++line_number;
        if (is_blank(line))
            continue;
        lines.call_started();
        auto request = parse_request(line);
        if (!request) {
            lines.answer(line_number, command_failure(request.error()));
            continue;
        }
        request->reply = [&lines, id = line_number](CommandResult result) { lines.answer(id, result); };
        (*backend)->invoke(std::move(*request));
    }
    lines.wait_until_answered();
    // The Gateway child and the supervisor's tasks must be gone before the runtime waits for its tasks.
    gateway_runtime::stop_gateway_runtime_supervisor(gateway);
    shell.runtime().shutdown();
    logging::shutdown_logging();
    return 0;
}

} // namespace app_run
