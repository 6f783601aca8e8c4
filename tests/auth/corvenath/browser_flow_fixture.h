// The real kelvo-invoke with a fake xdg-open on PATH that records what the browser was asked to open, and a
// raw-socket client that plays the browser on the loopback listener. No D-Bus session is reachable.
#pragma once

#include "gateway/runtime/kelvo_invoke_process.h"
#include "support/json_lines.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace browser_flow_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


// A file that cannot be opened reads as an empty string, with no error raised. That is how a
// record that was not written yet comes out as an empty list of lines.
inline std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One request on a fresh connection and the whole reply (the server closes after it); empty when refused.
inline std::string browser_get(std::uint16_t port, std::string_view request)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The limit holds for each receive, not for the whole reply: a peer that stays silent for 20
    // seconds makes recv return -1.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char piece[4096];
        // Both an orderly close (0) and a timeout or error (-1) end the loop, so the caller gets
        // whatever arrived until then, possibly only part of a reply.
        for (ssize_t got; (got = ::recv(fd, piece, sizeof piece, 0)) > 0;)
            reply.append(piece, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply;
}

// The target goes into the request line untouched, so callers must pass it already
// percent-encoded.
inline std::string get_request(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The probe is a real connection that closes without sending a byte, so a listener that is still
// up sees one empty client for each call.
inline bool port_accepts(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Waits (with a deadline) until nothing listens on the port any more.
inline bool port_closes(std::uint16_t port)
{
    // The steady clock keeps the 10 second limit right even if the system time is changed during
    // the wait.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!port_accepts(port))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Tests compare the complete reply with this text, so the order of the headers and their exact
// spelling count, not only the status.
inline constexpr std::string_view NO_CONTENT =
    "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The body {"ok":true} is 11 bytes long, which Content-Length has to match; change the two
// together.
inline constexpr std::string_view ACKNOWLEDGEMENT =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

// Each test gets its own home folder and its own process, so the opened addresses, the log and the
// numbering of the answers start afresh.
class BrowserFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder has to exist before the link can be made in it. The link's name, not the
        // script's, is what a PATH look-up of xdg-open finds.
        fs::create_directories(m_home.path() / "bin");
        fs::create_symlink(fs::path(KELVO_SOURCE_DIR) / "tests" / "fakes" / "fake_xdg_open.sh", m_home.path() / "bin" / "xdg-open");
        // PATH may be unset, which gives a null pointer; a plain system path then stands in,
        // because a null pointer must not be added to a string.
        char const* path = std::getenv("PATH");
        // The fake's folder comes first in PATH and so hides a real xdg-open, while the rest stays
        // reachable. In the shell line, $0 is the stderr file and "$@" is the command that follows
        // it; exec replaces the shell, so no extra process stands between the test and the
        // program.
        m_process.emplace(m_home, std::vector<std::pair<std::string, std::string>>{
            {"PATH", (m_home.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_XDG_OPEN_RECORD", opened_record().string()},
            {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
            {"KELVO_DEBUG", "0"},
        }, std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", stderr_file().string()});
    }

    fs::path opened_record() const { return m_home.path() / "opened.txt"; }
    fs::path stderr_file() const { return m_home.path() / "stderr.txt"; }
    // One entry for each line of the record; a final newline adds no empty entry.
    static std::vector<std::string> lines_of(fs::path const& record)
    {
        std::vector<std::string> lines;
        std::istringstream text(read_text(record));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    // The file is read again on each call, so the result shows what was opened up to now.
    std::vector<std::string> opened() const { return lines_of(opened_record()); }
    // What the browser was asked to open while it failed.
    std::vector<std::string> failed_opens() const { return lines_of(opened_record().string() + ".failed"); }
    // The switch is a marker file beside the record, so it can be flipped while the process runs.
    // Setting it twice or clearing it when absent does no harm.
    void fail_the_opener(bool fail)
    {
        auto const marker = fs::path(opened_record().string() + ".fail");
        if (fail)
            std::ofstream{marker};
        else
            fs::remove(marker);
    }

    // A missing answer fails the test but does not stop it: the caller goes on with a null value.
    Json call(std::string const& command, Json args = Json::object())
    {
        auto answer = m_process->call(command, std::move(args));
        EXPECT_TRUE(answer) << command;
        return answer.value_or(Json());
    }

    // The loopback port named in an opened address (as 127.0.0.1%3A{port}, form-encoded).
    static std::uint16_t port_in(std::string const& address)
    {
        std::smatch match;
        if (!std::regex_search(address, match, std::regex("127\\.0\\.0\\.1%3A([0-9]+)")))
            return 0;
        return static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    std::optional<Json> event(std::string const& name) { return m_process->read_event(name); }
    // Lines without an event field, such as answers to commands, count as having an empty name and
    // are passed over.
    std::vector<Json> events_named(std::string const& name) const
    {
        std::vector<Json> found;
        for (auto const& line : m_process->lines()) {
            if (line.value("event", "") == name)
                found.push_back(line);
        }
        return found;
    }
    // Everything the run wrote to standard error and the log, once it has ended.
    std::string finish_and_collect()
    {
        (void)m_process->finish(15s);
        // Both sources are joined into one text, so a single search for a secret covers them both.
        return read_text(stderr_file()) + test_support::read_log_records(m_home.path()).text;
    }

    // Declared before the process and therefore destroyed after it, so the folder is still there
    // while the process is being shut down.
    gateway_test::TempDir m_home{"browser-flow"};
    // Optional because it can only be built in SetUp, after the folder named in its PATH has been
    // filled.
    std::optional<gateway_test::KelvoInvokeProcess> m_process;
};

} // namespace browser_flow_test
