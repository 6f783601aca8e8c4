#include "support/background_program.h"

#include "support/program_runner.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

std::unique_ptr<BackgroundProgram> BackgroundProgram::start(std::vector<std::string> const& argv,
                                                            std::filesystem::path output,
                                                            std::vector<std::string> const& environment)
{
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        ::close(fd);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    auto args = argv;
    auto env = environment.empty() ? environment_with({}) : environment;
    std::vector<char*> arg_pointers;
    for (auto& arg : args)
        arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);
    std::vector<char*> env_pointers;
    for (auto& entry : env)
        env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);
    pid_t pid = -1;
    int const spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        return nullptr;
    }
    std::unique_ptr<BackgroundProgram> program(new BackgroundProgram());
    program->m_pid = pid;
    program->m_input = input[1];
    program->m_output = std::move(output);
    return program;
}

BackgroundProgram::~BackgroundProgram()
{
    if (m_input >= 0)
        ::close(m_input);
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    bool const ended = wait_until([&] { return !running(); }, std::chrono::seconds(5));
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool BackgroundProgram::running()
{
    if (m_pid <= 0)
        return false;
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool BackgroundProgram::write_input(std::string_view text)
{
    while (!text.empty() && m_input >= 0) {
        auto const wrote = ::write(m_input, text.data(), text.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return text.empty();
}

std::string BackgroundProgram::output() const
{
    std::ifstream in(m_output, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool BackgroundProgram::wait_for_output(std::function<bool(std::string const&)> const& ready, std::chrono::milliseconds deadline)
{
    bool seen = false;
    (void)wait_until([&] {
        seen = ready(output());
        return seen || !running();
    }, deadline);
    return seen || ready(output());
}

static int loopback_socket(std::uint16_t port, sockaddr_in& address)
{
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool accepts_on(std::uint16_t port)
{
    sockaddr_in address;
    int fd = loopback_socket(port, address);
    if (fd < 0)
        return false;
    bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::optional<std::uint16_t> free_loopback_port()
{
    sockaddr_in address;
    int fd = loopback_socket(0, address);
    if (fd < 0)
        return std::nullopt;
    socklen_t length = sizeof address;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

} // namespace test_support
