// actuator: performs one desktop action per run. It reads one JSON request from standard input, writes one JSON
// result line to standard output and exits with 0 when an action ran, 1 after a request error.
#include "cua_actions/actuator_request.h"
#include "cua_actions/actuator_result.h"
#include "cua_actions/dispatch.h"
#include "cua_actions/x11/keyboard_extension.h"

#include <cerrno>
#include <cstdio>
#include <expected>
#include <string>
#include <unistd.h>

namespace {

// NB: Well above any real request (a script, a text to type), so that a caller writing without end gets a
// request error instead of a program that grows with what it is sent.
constexpr std::size_t MAX_REQUEST_BYTES = 16 * 1024 * 1024;

// Everything up to the end of the stream, or the request error text: a read failed, or the request is too large.
std::expected<std::string, std::string> read_all_stdin()
{
    std::string input;
    char buffer[64 * 1024];
    while (true) {
        ssize_t const got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0)
            return input;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(std::string("Failed to read stdin"));
        if (static_cast<std::size_t>(got) > MAX_REQUEST_BYTES - input.size())
            return std::unexpected("Invalid request JSON: request larger than " + std::to_string(MAX_REQUEST_BYTES) + " bytes");
        input.append(buffer, static_cast<std::size_t>(got));
    }
}

void write_line(std::string const& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void write_line(cua_actions::ResultLine const& line)
{
    for (auto const* piece : {&line.head, &line.image, &line.tail})
        std::fwrite(piece->data(), 1, piece->size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main()
{
    cua_actions::x11::do_without_keyboard_extension();
    auto const input = read_all_stdin();
    auto request = input ? cua_actions::read_request(*input)
                         : std::expected<cua_actions::ActuatorRequest, std::string>(std::unexpect, input.error());
    if (!request) {
        write_line(cua_actions::result_line(cua_actions::action_failure(request.error())));
        return 1;
    }
    auto result = cua_actions::dispatch(request->action, request->params);
    write_line(cua_actions::result_line_parts(std::move(result)));
    return 0;
}
