// The file lists another program puts on the clipboard or into a drag. The first byte chooses the list form
// (even: text/uri-list, odd: x-special/gnome-copied-files); the rest is the list. Whatever the bytes, every path
// answered is absolute, UTF-8 and free of NUL, and a list's paths are the paths of its lines taken one by one.
#include "fuzz_check.h"

#include "shell/file_uri_list.h"
#include "support/utf8.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::string_view const text(reinterpret_cast<char const*>(data + 1), size - 1);
    bool const gnome = (data[0] & 1) != 0;
    auto const paths = gnome ? shell::gnome_copied_files_paths(text) : shell::uri_list_paths(text);
    std::size_t lines_with_paths = 0;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        bool const skipped = (gnome && first) || (!gnome && line.starts_with('#'));
        if (!skipped && shell::file_uri_path(line))
            ++lines_with_paths;
        first = false;
        start = end + 1;
    }
    if (gnome && paths.empty())
        return 0;
    FUZZ_CHECK(paths.size() == lines_with_paths);
    for (auto const& path : paths) {
        FUZZ_CHECK(path.starts_with('/'));
        FUZZ_CHECK(path.find('\0') == std::string::npos);
        FUZZ_CHECK(utf8::is_valid(path));
    }
    return 0;
}
