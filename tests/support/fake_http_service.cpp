#include "support/fake_http_service.h"

#include "support/program_runner.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace test_support {

std::optional<std::string> recorded_header(nlohmann::json const& request, std::string_view name)
{
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (auto const& header : request["headers"]) {
        auto const& key = header[0].get_ref<std::string const&>();
        if (std::ranges::equal(key, name, [&](char a, char b) { return lower(a) == lower(b); }))
            return header[1].get<std::string>();
    }
    return std::nullopt;
}

std::unique_ptr<FakeHttpService> FakeHttpService::start(Tls tls, std::string const& extra_arg)
{
    return start_fake("fake_http_service.mjs", tls, extra_arg);
}

std::unique_ptr<FakeHttpService> FakeHttpService::start_fake(std::string_view fake_file, Tls tls,
                                                             std::string const& extra_arg)
{
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC))
        return nullptr;
    std::vector<std::string> args{"node", std::string(KELVO_SOURCE_DIR) + "/tests/fakes/" + std::string(fake_file)};
    if (tls == Tls::On)
        args.emplace_back("--https");
    if (!extra_arg.empty())
        args.push_back(extra_arg);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env = environment_with({});
    std::vector<char*> envp;
    for (auto& text : env)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::unique_ptr<FakeHttpService> service(new FakeHttpService());
    int spawned = posix_spawnp(&service->m_pid, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    service->m_in = in_pipe[1];
    service->m_out = out_pipe[0];
    if (spawned != 0) {
        service->m_pid = -1;
        return nullptr;
    }
    auto line = service->read_line(std::chrono::seconds(20));
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object() || !ready.value("ready", false))
        return nullptr;
    service->m_http_port = ready["http"].get<std::uint16_t>();
    if (ready["https"].is_number())
        service->m_https_port = ready["https"].get<std::uint16_t>();
    if (ready["ca"].is_string())
        service->m_ca_file = ready["ca"].get<std::string>();
    return service;
}

FakeHttpService::~FakeHttpService()
{
    if (m_in >= 0)
        close(m_in); // the fake exits when its input closes
    if (m_pid > 0) {
        int status = 0;
        for (int i = 0; i < 200 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            usleep(10'000);
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    if (m_out >= 0)
        close(m_out);
}

std::string FakeHttpService::read_line(std::chrono::milliseconds deadline)
{
    auto const until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (auto end = m_buffer.find('\n'); end != std::string::npos) {
            auto line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd item{.fd = m_out, .events = POLLIN, .revents = 0};
        if (poll(&item, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[65536];
        auto got = read(m_out, chunk, sizeof chunk);
        if (got <= 0)
            return {};
        m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

nlohmann::json FakeHttpService::command(nlohmann::json const& line)
{
    auto text = line.dump() + "\n";
    if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return nullptr;
    return nlohmann::json::parse(read_line(std::chrono::seconds(10)), nullptr, false);
}

void FakeHttpService::script(std::string_view method, std::string_view path, nlohmann::json replies)
{
    (void)command({{"op", "script"}, {"method", method}, {"path", path}, {"replies", std::move(replies)}});
}

void FakeHttpService::clear() { (void)command({{"op", "clear"}}); }

nlohmann::json FakeHttpService::requests()
{
    auto answer = command({{"op", "requests"}});
    return answer.is_object() ? answer["requests"] : nlohmann::json::array();
}

std::vector<nlohmann::json> FakeHttpService::requests_to(std::string_view path)
{
    std::vector<nlohmann::json> found;
    for (auto const& request : requests()) {
        if (request["path"] == path)
            found.push_back(request);
    }
    return found;
}

} // namespace test_support
