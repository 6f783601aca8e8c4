// Shared by the installed-template tests: a template root in a fresh folder with the names a replacement uses,
// small trees written from a map of relative paths to contents, and the tree found on disk read back the same way.
#pragma once

#include "file_system/file_system.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace install_fixture {

using Tree = std::map<std::string, std::string>;

inline constexpr char const* NONCE = "install_0123456789abcdef0123456789abcdef";

inline void write_tree(std::filesystem::path const& root, Tree const& tree)
{
    std::filesystem::create_directories(root);
    for (auto const& [path, content] : tree)
        test_support::write_file(root / path, content);
}

// Every regular file below `root`; an empty map when nothing is there.
inline Tree read_tree(std::filesystem::path const& root)
{
    Tree tree;
    std::error_code missing;
    for (std::filesystem::recursive_directory_iterator at(root, missing), end; !missing && at != end; ++at) {
        if (at->is_regular_file())
            tree[std::filesystem::relative(at->path(), root).generic_string()] = test_support::file_text(at->path());
    }
    return tree;
}

template <class T>
std::string install_outcome(std::expected<T, std::string> const& result)
{
    return result ? "ok" : result.error();
}

inline Tree const OLD_TREE = { { "TEMPLATE.md", "old" }, { "attachments/a.txt", "a" }, { "template-instance.json", "{}" } };
inline Tree const NEW_TREE = { { "TEMPLATE.md", "new" }, { "dependencies/dep_skill_x/SKILL.md", "s" } };

// A template root holding "alpha" and the names of one replacement of it.
class InstallRootTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(m_root); }
    void TearDown() override { file_system::set_write_step_hook({}); }

public:
    [[nodiscard]] std::filesystem::path partial() const { return m_root / (std::string(".alpha.") + NONCE + ".partial"); }
    [[nodiscard]] std::filesystem::path backup() const { return m_root / (std::string(".alpha.") + NONCE + ".backup"); }
    [[nodiscard]] std::filesystem::path journal() const { return m_root / ".alpha.install-journal.json"; }

protected:

    test_support::TempDir m_dir { "kelvo-install" };
    std::filesystem::path m_root = m_dir.path() / "root";
    std::filesystem::path m_target = m_root / "alpha";
};

} // namespace install_fixture
