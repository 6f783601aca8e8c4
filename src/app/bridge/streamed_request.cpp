#include "app/bridge/streamed_request.h"

#include "support/str_cat.h"

#include <string.h>

#include <memory>
#include <string>

namespace streamed_request {

namespace {

// The envelope of the form, each key once and no other, the events of the arguments' value passed on.
class RequestEnvelope final : public strict_json::StreamHandler {
public:
    RequestEnvelope(StreamedArguments& arguments, RequestForm form) : m_arguments(arguments), m_form(form) {}

    bool null() override { return in_arguments() ? scalar(m_arguments.null()) : false; }
    bool boolean(bool value) override { return in_arguments() ? scalar(m_arguments.boolean(value)) : false; }
    bool number_integer(std::int64_t value) override
    {
        return in_arguments() ? scalar(m_arguments.number_integer(value)) : false; // a negative id is refused
    }
    bool number_unsigned(std::uint64_t value) override
    {
        if (in_arguments())
            return scalar(m_arguments.number_unsigned(value));
        if (m_where != Where::Id || value == 0)
            return false;
        m_call.id = value;
        m_where = Where::Envelope;
        return true;
    }
    bool number_float(double value) override { return in_arguments() ? scalar(m_arguments.number_float(value)) : false; }
    bool string(std::string_view value) override
    {
        if (in_arguments())
            return scalar(m_arguments.string(value));
        if (value.empty())
            return false;
        if (m_where == Where::Command)
            m_call.command = value;
        else if (m_where == Where::Token)
            m_call.token = value;
        else
            return false;
        m_where = Where::Envelope;
        return true;
    }
    bool key(std::string_view key) override
    {
        if (in_arguments())
            return m_arguments.key(key);
        if (m_where != Where::Envelope)
            return false;
        bool const bridge = m_form == RequestForm::Bridge;
        auto const take = [&](Field field, Where next) {
            if (m_seen & field)
                return false;
            m_seen |= field;
            m_where = next;
            return true;
        };
        if (key == "cmd")
            return take(COMMAND, Where::Command);
        if (key == (bridge ? "payload" : "args"))
            return take(ARGUMENTS, Where::Arguments);
        if (bridge && key == "token")
            return take(TOKEN, Where::Token);
        if (bridge && key == "id")
            return take(ID, Where::Id);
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

    bool complete() const
    {
        auto const needed = m_form == RequestForm::Bridge ? COMMAND | ARGUMENTS | TOKEN | ID : COMMAND | ARGUMENTS;
        return m_where == Where::After && m_seen == needed;
    }
    StreamedCall& call() { return m_call; }

private:
    enum class Where { Before, Envelope, Command, Token, Id, Arguments, After };
    using Field = unsigned;
    static constexpr Field COMMAND = 1, ARGUMENTS = 2, TOKEN = 4, ID = 8;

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
    RequestForm m_form;
    Where m_where = Where::Before;
    std::size_t m_nesting = 0; // of the arguments' value
    Field m_seen = 0;
    StreamedCall m_call;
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

bool names_streamed_command(std::string_view text, std::span<StreamedCommand const> commands)
{
    return streamed_command_named_in(text, commands) != nullptr;
}

std::optional<StreamedCall> read_streamed_call(std::string& text, std::span<StreamedCommand const> commands,
                                              RequestForm form)
{
    // The full reader refuses a leading byte-order mark, which the outside reader would skip.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    auto const* command = streamed_command_named_in(text, commands);
    if (!command)
        return std::nullopt;
    // NB: The text lives on the heap from here on, so the views the arguments keep of it stay valid whatever
    // becomes of the caller's string; a text for the full reader is handed back.
    auto owned = std::make_shared<std::string>(std::move(text));
    auto streamed = [&]() -> std::optional<StreamedCall> {
        auto arguments = command->start(owned);
        RequestEnvelope envelope(*arguments, form);
        auto const read = strict_json::parse_outside_stream(*owned, envelope);
        if (!read || *read != strict_json::StreamEnd::Complete || !envelope.complete()
            || envelope.call().command != command->name)
            return std::nullopt;
        auto taken = arguments->finish();
        if (!taken)
            return std::nullopt;
        envelope.call().arguments = std::move(*taken);
        return std::move(envelope.call());
    }();
    if (!streamed)
        text = std::move(*owned);
    return streamed;
}

std::optional<Invocation> read_streamed_request(std::string& line, std::span<StreamedCommand const> commands)
{
    auto call = read_streamed_call(line, commands, RequestForm::Line);
    if (!call)
        return std::nullopt;
    return Invocation{.command = std::move(call->command), .payload = std::move(call->arguments), .reply = {}};
}

} // namespace streamed_request
