// Every entry below a folder with its kind and content, so a decoy folder before and after an operation compares
// whole: a swap test's proof that nothing behind a link was removed, changed or added.
#pragma once

#include "support/file_text.h"

#include <filesystem>
#include <map>
#include <string>

namespace test_support {

inline std::map<std::string, std::string> tree_state(std::filesystem::path const& root)
{
    std::map<std::string, std::string> state;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto const relative = entry.path().lexically_relative(root).string();
        state[relative] = entry.is_symlink() ? "link" : entry.is_directory() ? "folder" : file_text(entry.path());
    }
    return state;
}

} // namespace test_support
