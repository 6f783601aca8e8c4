// Shared pieces of the log tests: a temporary folder, environment overrides that are undone, and file helpers.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace log_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

// Sets or unsets environment variables for one scope; TZ changes also reload the time-zone rules.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    ~ScopedEnv()
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        tzset();
    }

    void set(std::string const& name, std::string const& value)
    {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
        tzset();
    }
    void unset(std::string const& name)
    {
        save(name);
        unsetenv(name.c_str());
        tzset();
    }

private:
    void save(std::string const& name)
    {
        if (m_saved.count(name))
            return;
        char const* value = std::getenv(name.c_str());
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

inline std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void write_file(fs::path const& path, std::string const& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::set<std::string> file_names(fs::path const& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// Gives a file a last-write time some seconds in the past, so retention order does not depend on timing.
inline void age_file(fs::path const& path, int seconds_ago)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Waits for a condition with a deadline instead of sleeping a fixed time.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

inline std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// HOME in a fresh folder, no USERPROFILE, the local zone at UTC+08:00 without daylight saving.
class TempHome {
public:
    TempHome()
    {
        m_env.set("HOME", m_dir.path().string());
        m_env.unset("USERPROFILE");
        m_env.set("TZ", "Asia/Shanghai");
    }
    fs::path const& base() const { return m_dir.path(); }
    fs::path home() const { return m_dir.path() / ".kelvo-enterprise"; }
    fs::path logs() const { return home() / "logs"; }
    ScopedEnv& env() { return m_env; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

} // namespace log_test
