// Test helper: a temporary HOME for the duration of a test, so log records land in a folder the test owns and
// can read back. Restores the previous HOME afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

class TempHome {
public:
    TempHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-desktop-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_home = pattern;
        if (char const* previous = std::getenv("HOME"))
            m_previous = previous;
        ::setenv("HOME", m_home.c_str(), 1);
    }

    ~TempHome()
    {
        if (m_previous)
            ::setenv("HOME", m_previous->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

    TempHome(TempHome const&) = delete;
    TempHome& operator=(TempHome const&) = delete;

    std::filesystem::path const& path() const { return m_home; }

    // Everything written under the home folder so far (the log files), one file after another.
    std::string all_logs() const
    {
        std::string text;
        std::error_code error;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(m_home, error)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path());
            std::ostringstream content;
            content << in.rdbuf();
            text += content.str();
        }
        return text;
    }

private:
    std::filesystem::path m_home;
    std::optional<std::string> m_previous;
};
