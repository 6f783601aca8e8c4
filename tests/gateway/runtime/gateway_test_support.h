// Test helpers for the Gateway runtime: temporary folders, environment changes undone at the end of a test, the
// fake Gateway's script and record files, the interface events a shell received, and the log records written.
#pragma once

#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include "platform/spawn.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gateway_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path fake_gateway_script() { return fs::path(KELVO_SOURCE_DIR) / "tests" / "fakes" / "fake_gateway.mjs"; }

inline std::string node_path()
{
    char const* path = std::getenv("PATH");
    return platform_process::find_in_path("node", path ? path : "/usr/bin:/bin").value_or("/usr/bin/node");
}

using TempDir = test_support::TempDir;

using test_support::write_file;

inline std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An executable shell script, for stand-in programs such as a Node.js that prints the wrong version.
inline fs::path write_program(fs::path const& path, std::string const& body)
{
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Sets or unsets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    ~ScopedEnv()
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void set(std::string const& name, std::string const& value)
    {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(std::string const& name)
    {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(std::string const& name)
    {
        if (m_saved.contains(name))
            return;
        char const* value = std::getenv(name.c_str());
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

// The JSON lines of the fake Gateway's record file. The fake may be writing while a test polls, so a last line
// without its newline is not complete yet and is left for the next read.
inline std::vector<Json> read_records(fs::path const& path)
{
    std::vector<Json> records;
    std::string const text = read_file(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start)
            records.push_back(Json::parse(text.substr(start, end - start)));
    }
    return records;
}

inline std::vector<Json> records_of_kind(fs::path const& path, std::string_view kind)
{
    std::vector<Json> found;
    for (auto& record : read_records(path)) {
        if (record["kind"] == kind)
            found.push_back(std::move(record));
    }
    return found;
}

// Every JSON record in the log files of a folder, oldest file first.
inline std::vector<Json> read_log_records(fs::path const& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".log")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Json> records;
    for (auto const& file : files) {
        std::istringstream lines(read_file(file));
        for (std::string line; std::getline(lines, line);) {
            Json record = Json::parse(line, nullptr, false);
            if (!record.is_discarded())
                records.push_back(std::move(record));
        }
    }
    return records;
}

using test_support::wait_until;

inline bool process_is_gone(std::int64_t pid)
{
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto const close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

struct Event {
    std::string name;
    Json payload;
};

// The events a shell emitted, in order, for tests to wait on.
class EventLog {
public:
    void add(Json const& line)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(Event{line["event"].get<std::string>(), line["payload"]});
        m_changed.notify_all();
    }

    // The first event at or after `from` with the name (and passing `accept`); none after the limit.
    std::optional<Event> wait_for(std::string const& name, std::size_t from = 0,
                                  std::function<bool(Json const&)> const& accept = {},
                                  std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Event> found;
        m_changed.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < m_events.size(); ++i) {
                if (m_events[i].name == name && (!accept || accept(m_events[i].payload))) {
                    found = m_events[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<Event> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::vector<Event> named(std::string const& name) const
    {
        std::vector<Event> found;
        for (auto& event : all()) {
            if (event.name == name)
                found.push_back(std::move(event));
        }
        return found;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    std::string dump() const
    {
        std::string text;
        for (auto const& event : all())
            text += event.name + " " + event.payload.dump() + "\n";
        return text;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

} // namespace gateway_test
