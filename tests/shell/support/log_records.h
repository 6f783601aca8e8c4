// Reading the records that a program (or this test process) wrote to the log folder under a test HOME, and
// waiting for them with a deadline. Header-only; used by the shell's desktop and GUI tests.
#pragma once

#include "support/temp_dir.h"

#include "logging/app_home.h"
#include "support/json.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell_test {

namespace fs = std::filesystem;

// Every record of every log file under <home>/<app data folder>/logs, in file order.
inline std::vector<Json> read_log_records(fs::path const& home)
{
    std::vector<Json> records;
    fs::path folder = home / std::string(logging::app_data_dir_name()) / "logs";
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            Json record = Json::parse(line, nullptr, false);
            if (!record.is_discarded())
                records.push_back(std::move(record));
        }
    }
    return records;
}

inline std::vector<Json> records_of(fs::path const& home, std::string_view event)
{
    std::vector<Json> found;
    for (auto& record : read_log_records(home)) {
        if (record.value("event", "") == event)
            found.push_back(std::move(record));
    }
    return found;
}

inline bool message_contains(Json const& record, std::string_view text)
{
    return record.value("message", "").find(text) != std::string::npos;
}

// Polls until the predicate holds or the deadline passes; answers the last result.
inline bool wait_until(std::function<bool()> const& holds, std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (holds())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Waits for a record of the event whose message contains the text; answers it, or null at the deadline.
inline Json wait_for_record(fs::path const& home, std::string_view event, std::string_view message_part,
                            std::chrono::milliseconds deadline)
{
    Json found;
    wait_until([&] {
        for (auto& record : records_of(home, event)) {
            if (message_contains(record, message_part)) {
                found = std::move(record);
                return true;
            }
        }
        return false;
    }, deadline);
    return found;
}

// A temporary folder removed with everything in it.
using TempFolder = test_support::TempDir;

// Points HOME of this process at a folder for the scope (the logger reads HOME at every record).
class ScopedHome {
public:
    explicit ScopedHome(fs::path const& home)
    {
        char const* previous = std::getenv("HOME");
        m_had = previous != nullptr;
        m_previous = previous ? previous : "";
        setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome()
    {
        if (m_had)
            setenv("HOME", m_previous.c_str(), 1);
        else
            unsetenv("HOME");
    }
    ScopedHome(ScopedHome const&) = delete;
    ScopedHome& operator=(ScopedHome const&) = delete;

private:
    bool m_had = false;
    std::string m_previous;
};

} // namespace shell_test
