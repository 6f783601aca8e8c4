// The application's own data folders, which the interface may always read and write. They are
// worked out afresh at every check, so a folder created or removed while the program runs counts
// from the next check on. Any thread; resolves paths on the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace renderer_fs {

// In order: the application home folder (or, without one, ".kelvo" in the user's home folder), then
// ".kelvo-test", ".kelvo-enterprise", ".kelvo-enterprise-test" and ".kelvo-templates" in the user's
// home folder; each in canonical form. A folder that does not exist is left out, so it grants
// nothing, not even its own creation.
std::vector<std::string> builtin_data_roots();

// True when the normalised path lies within one of builtin_data_roots().
bool builtin_renderer_read_allowed(std::string_view normalised_path);

} // namespace renderer_fs
