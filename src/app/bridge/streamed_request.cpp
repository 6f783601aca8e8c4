#include "app/bridge/streamed_request.h"

#include "support/str_cat.h"

#include <string.h>

#include <memory>
#include <string>

namespace streamed_request {

namespace {

// The envelope {"cmd": NAME, "args": VALUE}, each key once and no other, the events of VALUE passed on.
class RequestEnvelope final : public strict_json::StreamHandler {
public:
    explicit RequestEnvelope(StreamedArguments& arguments) : m_arguments(arguments) {}

    bool null() override { return in_arguments() ? scalar(m_arguments.null()) : false; }
    bool boolean(bool value) override { return in_arguments() ? scalar(m_arguments.boolean(value)) : false; }
    bool number_integer(std::int64_t value) override
    {
        return in_arguments() ? scalar(m_arguments.number_integer(value)) : false;
    }
    bool number_unsigned(std::uint64_t value) override
    {
        return in_arguments() ? scalar(m_arguments.number_unsigned(value)) : false;
    }
    bool number_float(double value) override { return in_arguments() ? scalar(m_arguments.number_float(value)) : false; }
    bool string(std::string_view value) override
    {
        if (in_arguments())
            return scalar(m_arguments.string(value));
        if (m_where != Where::Command)
            return false;
        m_command = value;
        m_where = Where::Envelope;
        return true;
    }
    bool key(std::string_view key) override
    {
        if (in_arguments())
            return m_arguments.key(key);
        if (m_where != Where::Envelope)
            return false;
        if (key == "cmd" && !m_command_seen) {
            m_command_seen = true;
            m_where = Where::Command;
            return true;
        }
        if (key == "args" && !m_arguments_seen) {
            m_arguments_seen = true;
            m_where = Where::Arguments;
            return true;
        }
        return false;
    }
    bool start_object() override
    {
        if (in_arguments())
            return open(m_arguments.start_object());
        if (m_where != Where::Before)
            return false;
        m_where = Where::Envelope;
        return true;
    }
    bool end_object() override
    {
        if (in_arguments())
            return close(m_arguments.end_object());
        if (m_where != Where::Envelope)
            return false;
        m_where = Where::After;
        return true;
    }
    bool start_array() override { return in_arguments() && open(m_arguments.start_array()); }
    bool end_array() override { return in_arguments() && close(m_arguments.end_array()); }

    bool complete() const { return m_where == Where::After && m_command_seen && m_arguments_seen; }
    std::string& command() { return m_command; }

private:
    enum class Where { Before, Envelope, Command, Arguments, After };

    bool in_arguments() const { return m_where == Where::Arguments; }
    // A scalar at the arguments' own level is their whole value.
    bool scalar(bool taken)
    {
        if (m_nesting == 0)
            m_where = Where::Envelope;
        return taken;
    }
    bool open(bool taken)
    {
        ++m_nesting;
        return taken;
    }
    bool close(bool taken)
    {
        if (--m_nesting == 0)
            m_where = Where::Envelope;
        return taken;
    }

    StreamedArguments& m_arguments;
    Where m_where = Where::Before;
    std::size_t m_nesting = 0; // of the arguments' value
    bool m_command_seen = false;
    bool m_arguments_seen = false;
    std::string m_command;
};

} // namespace

// NB: A command's name can only appear in the line as the quoted text: a line without it (or with it written
// with escapes) goes to the full reader at no cost beyond the search. memmem, since the quote that starts the
// name is the commonest byte of a JSON text.
static StreamedCommand const* streamed_command_named_in(std::string_view line,
                                                        std::span<StreamedCommand const> commands)
{
    for (auto const& command : commands) {
        auto const quoted = str_cat("\"", command.name, "\"");
        if (memmem(line.data(), line.size(), quoted.data(), quoted.size()))
            return &command;
    }
    return nullptr;
}

std::optional<Invocation> read_streamed_request(std::string& line, std::span<StreamedCommand const> commands)
{
    // The full reader refuses a leading byte-order mark, which the outside reader would skip.
    if (line.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    auto const* command = streamed_command_named_in(line, commands);
    if (!command)
        return std::nullopt;
    // NB: The text lives on the heap from here on, so the views the arguments keep of it stay valid whatever
    // becomes of the caller's string; a line for the full reader is handed back.
    auto text = std::make_shared<std::string>(std::move(line));
    auto prepared = [&]() -> std::optional<Invocation> {
        auto arguments = command->start(text);
        RequestEnvelope envelope(*arguments);
        auto const read = strict_json::parse_outside_stream(*text, envelope);
        if (!read || *read != strict_json::StreamEnd::Complete || !envelope.complete()
            || envelope.command() != command->name)
            return std::nullopt;
        auto taken = arguments->finish();
        if (!taken)
            return std::nullopt;
        return Invocation{.command = std::move(envelope.command()), .payload = std::move(*taken), .reply = {}};
    }();
    if (!prepared)
        line = std::move(*text);
    return prepared;
}

} // namespace streamed_request
