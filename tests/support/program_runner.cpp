#include "support/program_runner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

std::vector<std::string> environment_with(std::map<std::string, std::string> const& env,
                                          std::vector<std::string> const& unset)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto const& name : unset)
        merged.erase(name);
    for (auto const& [name, value] : env)
        merged[name] = value;
    std::vector<std::string> result;
    for (auto const& [name, value] : merged)
        result.push_back(name + "=" + value);
    return result;
}

static std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

ProgramRun run_program(std::vector<std::string> const& argv, ProgramOptions const& options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    auto args = argv;
    auto env = environment_with(options.env, options.unset_env);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProgramRun run;
    if (spawned != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        run.err = "spawn failed";
        return run;
    }
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (options.input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + options.deadline;
    int open_outputs = 2;
    while (open_outputs > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
        int count = in_pipe[1] >= 0 ? 3 : 2;
        if (poll(fds, count, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            close(fds[i].fd);
            (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
            --open_outputs;
        }
        if (count == 3 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t sent = write(in_pipe[1], options.input.data() + written, options.input.size() - written);
            if (sent > 0)
                written += static_cast<std::size_t>(sent);
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                written = options.input.size();
            if (written == options.input.size()) {
                close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) {
        if (fd >= 0)
            close(fd);
    }
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.max_rss_kib = usage.ru_maxrss;
    if (!run.timed_out && WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    return run;
}

std::string build_path(std::string const& relative)
{
    // NB: Appending step by step avoids a false -Warray-bounds report of GCC 12 on operator+.
    std::string path = KELVO_BINARY_DIR;
    path += '/';
    path += relative;
    return path;
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace test_support
