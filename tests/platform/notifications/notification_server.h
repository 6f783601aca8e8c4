// What the task notification tests run against: a session bus of their own (a real dbus-daemon that starts no
// services), python3-dbusmock's notification_daemon on it, calls into the mock's control interface, and an
// interactive kelvo-invoke whose answers and events are read line by line while it runs.
// Header-only; main test thread.
#pragma once

#include "platform/spawn.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace notification_test {

namespace fs = std::filesystem;

inline std::string read_file_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program started in the background with standard input from `input` (or /dev/null) and both outputs in
// files; killed with its process group when dropped.
class Background {
public:
    Background(std::vector<std::string> argv, std::map<std::string, std::string> const& env, fs::path const& output,
               std::optional<fs::path> input = std::nullopt)
        : m_out(output.string() + ".out"), m_err(output.string() + ".err")
    {
        auto env_texts = test_support::environment_with(env);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& text : env_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&m_pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Background(Background const&) = delete;
    Background& operator=(Background const&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    [[nodiscard]] std::string out() const { return read_file_text(m_out); }
    [[nodiscard]] std::string err() const { return read_file_text(m_err); }
    void terminate() const
    {
        if (m_pid > 0 && !m_status)
            ::kill(m_pid, SIGTERM);
    }
    // The exit code once the program has ended within the limit (-1 for a signal).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit)
    {
        test_support::wait_until([this] { return ended(); }, limit);
        if (!m_status)
            return std::nullopt;
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
    }

private:
    bool ended()
    {
        int status = 0;
        if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        return m_status.has_value();
    }
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// A dbus-daemon of the test's own; its configuration lives in `folder`, its socket in a short folder of its own
// right below the temporary folder, removed with the bus, since the daemon is stopped by a signal and leaves its
// socket behind.
class PrivateBus {
public:
    explicit PrivateBus(fs::path const& folder)
    {
        // NB: Not in the test's own folder: its path can be longer than a socket address allows.
        std::string const socket_folder = m_socket_folder.path().string();
        if (socket_folder.empty())
            return;
        std::ofstream(folder / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                              "<busconfig><type>session</type><listen>unix:dir=" + socket_folder + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                              "<allow own=\"*\"/></policy></busconfig>\n";
        m_daemon = std::make_unique<Background>(
            std::vector<std::string> { "/usr/bin/dbus-daemon", "--config-file=" + (folder / "bus.conf").string(),
                                       "--nofork", "--print-address=1" },
            std::map<std::string, std::string> {}, folder / "bus");
        test_support::wait_until([&] { return m_daemon->out().ends_with("\n"); }, std::chrono::seconds(20));
        auto const line = m_daemon->out();
        if (line.ends_with("\n"))
            m_address = line.substr(0, line.find('\n'));
    }
    PrivateBus(PrivateBus const&) = delete;
    PrivateBus& operator=(PrivateBus const&) = delete;
    [[nodiscard]] std::string const& address() const { return m_address; }

private:
    // NB: Declared first, so it goes after the daemon that listens in it.
    test_support::TempDir m_socket_folder{"kelvo-bus"};
    std::unique_ptr<Background> m_daemon;
    std::string m_address;
};

// A connection of the test's own to the private bus: the mock's control calls and signals from a stranger.
class BusClient {
public:
    explicit BusClient(std::string const& address)
    {
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                       | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        m_connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    }
    ~BusClient()
    {
        if (m_connection)
            g_object_unref(m_connection);
    }
    BusClient(BusClient const&) = delete;
    BusClient& operator=(BusClient const&) = delete;

    [[nodiscard]] bool connected() const { return m_connection != nullptr; }

    // A call to the mock (or anyone); the reply, or nothing with the error in `error`.
    GVariant* call(char const* destination, char const* interface, char const* method, GVariant* parameters,
                   std::string* error = nullptr, char const* path = "/org/freedesktop/Notifications")
    {
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_connection, destination, path, interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, &failure);
        if (!reply && error)
            *error = failure->message;
        g_clear_error(&failure);
        return reply;
    }

    bool has_owner(char const* name)
    {
        GVariant* reply = call("org.freedesktop.DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                               nullptr, "/org/freedesktop/DBus");
        if (!reply)
            return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // A signal that looks like the notification server's but comes from this connection.
    void emit_as_stranger(char const* signal, GVariant* parameters)
    {
        g_dbus_connection_emit_signal(m_connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", signal, parameters, nullptr);
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
    }

private:
    GDBusConnection* m_connection = nullptr;
};

// python3-dbusmock's notification_daemon on the private bus, with "actions" among its capabilities and
// CloseNotification taking the id as "u", as the desktop notification protocol has it.
class MockNotificationServer {
public:
    MockNotificationServer(fs::path const& folder, std::string const& address, BusClient& client,
                           std::string const& capabilities = "actions body body-markup")
        : m_client(client)
    {
        m_mock = std::make_unique<Background>(
            std::vector<std::string> { "/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                                       "{\"capabilities\": \"" + capabilities + "\"}" },
            std::map<std::string, std::string> { { "DBUS_SESSION_BUS_ADDRESS", address } }, folder / "mock");
        m_up = test_support::wait_until([&] { return client.has_owner("org.freedesktop.Notifications"); },
                                        std::chrono::seconds(20));
        if (m_up)
            add_method("CloseNotification", "u", "",
                       "self.EmitSignal('', 'NotificationClosed', 'uu', [args[0], 3])");
    }
    [[nodiscard]] bool up() const { return m_up; }
    [[nodiscard]] std::string log() const { return m_mock->err(); }

    void add_method(char const* name, char const* in, char const* out, std::string const& code)
    {
        mock_call("AddMethod", g_variant_new("(sssss)", "", name, in, out, code.c_str()));
    }
    void add_property(char const* name, GVariant* value)
    {
        mock_call("AddProperty", g_variant_new("(ssv)", "", name, value));
    }
    // A signal of the notification server itself.
    void emit(char const* signal, char const* signature, GVariant* arguments)
    {
        mock_call("EmitSignal", g_variant_new("(sss@av)", "", signal, signature, arguments));
    }
    void action_invoked(std::uint32_t id, char const* action = "default")
    {
        GVariant* arguments[] = { g_variant_new_variant(g_variant_new_uint32(id)),
                                  g_variant_new_variant(g_variant_new_string(action)) };
        emit("ActionInvoked", "us", g_variant_new_array(G_VARIANT_TYPE_VARIANT, arguments, 2));
    }

    // The arguments of every call of the method so far, each printed as a GVariant text.
    std::vector<std::string> calls(char const* method)
    {
        std::vector<std::string> found;
        GVariant* reply = mock_call("GetMethodCalls", g_variant_new("(s)", method));
        if (!reply)
            return found;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(tav))", &iter);
        guint64 time = 0;
        GVariant* arguments = nullptr;
        while (g_variant_iter_next(iter, "(t@av)", &time, &arguments)) {
            gchar* text = g_variant_print(arguments, FALSE);
            found.emplace_back(text);
            g_free(text);
            g_variant_unref(arguments);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return found;
    }

private:
    GVariant* mock_call(char const* method, GVariant* parameters)
    {
        std::string error;
        GVariant* reply = m_client.call("org.freedesktop.Notifications", "org.freedesktop.DBus.Mock", method, parameters, &error);
        EXPECT_NE(reply, nullptr) << method << ": " << error;
        return reply;
    }

    BusClient& m_client;
    std::unique_ptr<Background> m_mock;
    bool m_up = false;
};

// kelvo-invoke (headless) reading request lines from a pipe the test writes, its output in a file.
class InvokeSession {
public:
    // `arguments` after the program name ("--gtk" for the window shell).
    InvokeSession(fs::path const& folder, std::map<std::string, std::string> env, std::vector<std::string> arguments = {})
        : m_fifo(folder / "invoke.in")
    {
        ::mkfifo(m_fifo.c_str(), 0600);
        // NB: Opened for reading and writing, the pipe needs no reader yet, so the child's open does not wait
        // (the spawn would wait with it); the child sees the end of input when this descriptor is closed.
        m_input = ::open(m_fifo.c_str(), O_RDWR | O_CLOEXEC);
        arguments.insert(arguments.begin(), test_support::build_path("tools/kelvo-invoke"));
        m_program = std::make_unique<Background>(std::move(arguments), env, folder / "invoke", m_fifo);
    }
    ~InvokeSession() { close_input(); }
    InvokeSession(InvokeSession const&) = delete;
    InvokeSession& operator=(InvokeSession const&) = delete;

    // Sends one request; its answer is the line {"id": N, ...} with N counting from 1.
    int send(std::string const& line)
    {
        std::string const text = line + "\n";
        EXPECT_EQ(::write(m_input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return ++m_sent;
    }
    // The answer of request `id` once it is there: the answered value as JSON text, or "error: " and the error's
    // JSON text; empty at the limit.
    std::string answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::string found;
        test_support::wait_until(
            [&] {
                for (auto const& line : test_support::lines_of(m_program->out())) {
                    auto const json = nlohmann::ordered_json::parse(line, nullptr, false);
                    if (!json.is_object() || !json.contains("id") || json["id"] != id)
                        continue;
                    found = json.contains("ok") ? json["ok"].dump() : "error: " + json["error"].dump();
                    return true;
                }
                return false;
            },
            limit);
        return found;
    }
    std::string line_starting(std::string const& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::string found;
        test_support::wait_until(
            [&] {
                for (auto const& line : test_support::lines_of(m_program->out()))
                    if (line.starts_with(prefix)) {
                        found = line;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    [[nodiscard]] std::vector<std::string> lines_with(std::string const& part) const
    {
        std::vector<std::string> found;
        for (auto const& line : test_support::lines_of(m_program->out()))
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }
    void close_input()
    {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
    }
    std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        close_input();
        return m_program->wait_for_exit(limit);
    }
    [[nodiscard]] std::string err() const { return m_program->err(); }
    [[nodiscard]] std::string out() const { return m_program->out(); }

private:
    fs::path m_fifo;
    std::unique_ptr<Background> m_program;
    int m_input = -1;
    int m_sent = 0;
};

} // namespace notification_test
