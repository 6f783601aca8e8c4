/*
 * A build folder is read whole into memory: the entry page is checked first, then the tree is
 * walked, and each regular file becomes a key and its bytes. The first failure ends the walk and
 * no partial list is returned. Sorting comes last, so the result doesn't depend on the order in
 * which the system lists directories.
 */
#include "dist_files.h"

#include "support/str_cat.h"
#include "support/utf8.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace asset_table {

namespace {

std::expected<std::vector<std::uint8_t>, std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(str_cat("cannot open ", path.string()));
    // The extra parentheses around the first iterator are needed: without them this line would
    // declare a function.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(str_cat("cannot read ", path.string()));
    return bytes;
}

} // namespace

std::expected<std::vector<DistFile>, std::string> read_dist_folder(std::filesystem::path const& folder)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(folder / "index.html", error))
        return std::unexpected(str_cat("the interface folder ", folder.string(), " has no index.html"));

    std::vector<DistFile> files;
    auto options = std::filesystem::directory_options::follow_directory_symlink;
    std::filesystem::recursive_directory_iterator walker(folder, options, error);
    if (error)
        return std::unexpected(str_cat("cannot list ", folder.string(), ": ", error.message()));
    for (auto const& entry : walker) {
        if (!entry.is_regular_file(error))
            continue;
        // The generic form uses "/" on every platform, so with the folder "web" the file
        // web/assets/a.js gets the key "/assets/a.js".
        std::string const relative = entry.path().lexically_relative(folder).generic_string();
        if (!utf8::is_valid(relative))
            return std::unexpected(str_cat("file name is not valid UTF-8: ", relative));
        auto bytes = read_file(entry.path());
        if (!bytes)
            return std::unexpected(std::move(bytes.error()));
        files.push_back({ .key = "/" + relative, .bytes = std::move(*bytes) });
    }
    if (error)
        return std::unexpected(str_cat("cannot list ", folder.string(), ": ", error.message()));
    // Order matters beyond looks: the build nonce hashes files in this sequence.
    std::sort(files.begin(), files.end(), [](DistFile const& a, DistFile const& b) { return a.key < b.key; });
    return files;
}

} // namespace asset_table
