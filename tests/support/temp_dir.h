// A fresh, empty folder of its own under the temporary folder, removed with everything in it when the object
// goes. The path is canonical, so it compares equal to paths the program resolves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>

namespace test_support {

class TempDir {
public:
    explicit TempDir(std::string_view stem = "kelvo-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        char const* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr) << pattern;
        if (made)
            m_path = std::filesystem::canonical(made);
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

} // namespace test_support
