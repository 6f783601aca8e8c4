// Time to the first painted page: the program with the demo Gateway, started as scripts/run-kelvo starts it, until
// its log holds the "renderer.ready" record of the page, next to a bare WebKitGTK window (webkit_first_paint_peer.c)
// until it reports a requestAnimationFrame after DOMContentLoaded. Every launch has its own D-Bus session
// (dbus-run-session), a fresh HOME and XDG_RUNTIME_DIR and a private Xvfb, whose start is not timed; every process
// of a launch is ended before the next. One launch of each side first, then rounds in turn (bench_report::take_pairs);
// the row is the median of the per-round ratios.
// Usage: bench_startup [pairs]   (bench_report::take_pairs decides without it)
#include "bench_report.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view ROW = "startup.first_paint";
constexpr std::string_view PEER = "bare WebKitGTK window (C), rAF after DOMContentLoaded";
constexpr double TARGET = 1.2;
constexpr auto READY_LIMIT = std::chrono::seconds(60);

// Starts `argv` in a process group of its own with exactly `env`; stdout into `out` (or /dev/null), stderr into
// `err_file`. Descriptors without close-on-exec stay open in the child.
std::expected<pid_t, std::string> spawn(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                                        int out, fs::path const& err_file)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    int const failed = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(failed));
    return child;
}

bool exited_within(pid_t pid, std::chrono::milliseconds limit)
{
    auto const until = Clock::now() + limit;
    while (Clock::now() < until) {
        int status = 0;
        pid_t const got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Ends a process group: asked to go, then killed after a grace period.
void end_group(pid_t leader)
{
    ::kill(-leader, SIGTERM);
    if (!exited_within(leader, std::chrono::seconds(5)))
        ::kill(-leader, SIGKILL);
    ::kill(-leader, SIGKILL); // whatever of the group outlived its leader
    exited_within(leader, std::chrono::seconds(5));
}

// This program is the reaper of its descendants: whatever a launch left behind (a daemon that left the group)
// became its child and is ended here.
void end_orphans()
{
    auto const self = std::to_string(::getpid());
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
        auto const close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || std::to_string(parent) != self)
            continue;
        pid_t const pid = std::stoi(name);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

struct Xserver {
    pid_t pid = -1;
    std::string display;
};

// A private X server; its display once it is ready to take clients.
std::expected<Xserver, std::string> start_xvfb(fs::path const& log)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return std::unexpected("pipe failed");
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    auto const path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    auto pid = spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                      "-noreset"},
                     {std::string("PATH=") + path}, -1, log);
    ::close(ready[1]);
    if (!pid) {
        ::close(ready[0]);
        return std::unexpected(pid.error());
    }
    std::string number;
    pollfd waiting{ready[0], POLLIN, 0};
    auto const until = Clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && Clock::now() < until) {
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        char buffer[32];
        auto const got = ::read(ready[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        end_group(*pid);
        return std::unexpected(std::string("Xvfb did not start"));
    }
    number.resize(number.find('\n'));
    return Xserver{*pid, ":" + number};
}

// A log file of the program's logs folder (HOME/.kelvo*/logs) holds the page's ready record. Only that folder is
// read, so the look costs the program under test next to nothing.
bool ready_record_logged(fs::path const& home)
{
    std::error_code error;
    for (auto const& data : fs::directory_iterator(home, error)) {
        if (!data.path().filename().string().starts_with(".kelvo"))
            continue;
        for (auto const& file : fs::directory_iterator(data.path() / "logs", error)) {
            if (file.path().extension() != ".log")
                continue;
            std::ifstream in(file.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find("phase=renderer.ready") != std::string::npos)
                return true;
        }
    }
    return false;
}

// The peer wrote its ready line.
bool ready_line_written(int out, std::string& seen)
{
    pollfd waiting{out, POLLIN, 0};
    while (::poll(&waiting, 1, 0) > 0) {
        char buffer[256];
        auto const got = ::read(out, buffer, sizeof buffer);
        if (got <= 0)
            break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen.find("ready\n") != std::string::npos;
}

enum class Side { Program, Peer };

// One launch on its own X server, D-Bus session, HOME and runtime folder: milliseconds to the first paint.
std::expected<double, std::string> launch(Side side, fs::path const& work, int number)
{
    auto const folder = work / ((side == Side::Program ? "kelvo-" : "peer-") + std::to_string(number));
    auto const home = folder / "home";
    auto const runtime = folder / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto server = start_xvfb(folder / "xvfb.log");
    if (!server)
        return std::unexpected(server.error());
    std::vector<std::string> env = {
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "DISPLAY=" + server->display,
        "LANG=C.UTF-8",
    };
    std::vector<std::string> argv = {"dbus-run-session", "--"};
    if (side == Side::Program) {
        argv.push_back(KELVO_SOURCE_DIR "/scripts/run-kelvo");
        argv.push_back(KELVO_BINARY_DIR);
    } else {
        argv.push_back(STARTUP_PEER);
    }
    int out[2] = {-1, -1};
    if (side == Side::Peer && ::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected("pipe failed");
    auto const started = Clock::now();
    auto child = spawn(argv, env, out[1], folder / "stderr.log");
    if (out[1] >= 0)
        ::close(out[1]);
    std::expected<double, std::string> result = std::unexpected(std::string("no first paint within 60 s"));
    if (!child) {
        result = std::unexpected(child.error());
    } else {
        std::string seen;
        while (Clock::now() - started < READY_LIMIT) {
            bool const ready = side == Side::Program ? ready_record_logged(home) : ready_line_written(out[0], seen);
            if (ready) {
                result = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                break;
            }
            int status = 0;
            if (::waitpid(*child, &status, WNOHANG) == *child) {
                result = std::unexpected(std::string(side == Side::Program ? "kelvo" : "the peer") +
                                         " ended before its first paint");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        end_group(*child);
    }
    if (out[0] >= 0)
        ::close(out[0]);
    end_group(server->pid);
    end_orphans();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    auto const plan = bench_report::plan_from_arguments(argc, argv);
    // Daemons a launch starts (the session bus, helpers of the web engine) become our children when they leave
    // their parent, so none outlives the benchmark.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto const work = bench_report::work_folder("startup");
    int launches = 0;
    bench_report::PairedRounds kept;
    std::string failure;
    std::printf("%-6s %12s %12s %8s\n", "round", "kelvo ms", "peer ms", "ratio");
    bench_report::take_pairs(plan, {&kept}, [&](int round) {
        // Turns: the side that goes first changes every round; the warming round launches the program first.
        bool const program_first = round % 2 != 0 || round == 0;
        auto first = launch(program_first ? Side::Program : Side::Peer, work, launches++);
        auto second = launch(program_first ? Side::Peer : Side::Program, work, launches++);
        auto& program = program_first ? first : second;
        auto& peer = program_first ? second : first;
        if (!program || !peer) {
            failure = !program ? program.error() : peer.error();
            return false;
        }
        if (round <= 0)
            return true;
        kept.add(round, *program, *peer);
        std::printf("%-6d %12.0f %12.0f %8.2f\n", round, *program, *peer, *program / *peer);
        std::fflush(stdout);
        return true;
    });
    if (!failure.empty()) {
        bench_report::missed(ROW, PEER, bench_report::Better::Lower, TARGET, failure);
        return 0;
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    bench_report::row(ROW, PEER, kept, bench_report::Better::Lower, TARGET);
    return 0;
}
