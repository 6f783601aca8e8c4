// The path and name rules take every entry name of a package and every template title. Their results are fixed
// points: a normalised path normalises to itself (and collides with itself), and a derived folder name is valid
// and derives itself. A fixed template file passes only when the text names it, whichever separators it uses.
#include "fuzz_check.h"

#include "support/utf8.h"
#include "template_package_broker/package/package_path.h"

#include <array>
#include <cstdint>
#include <string>

namespace paths = template_package_broker::package::package_path;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);
    auto const entry = paths::normalize_entry_path(text);
    if (entry) {
        FUZZ_CHECK(utf8::is_valid(*entry) && !entry->empty());
        FUZZ_CHECK(!entry->starts_with('/') && !entry->ends_with('/'));
        FUZZ_CHECK(paths::normalize_entry_path(*entry) == entry);
        std::string_view stripped = text;
        while (stripped.ends_with('/'))
            stripped.remove_suffix(1);
        FUZZ_CHECK(paths::collision_key(*entry) == paths::collision_key(stripped));
    } else {
        FUZZ_CHECK(entry.error() == "template.package.path_invalid");
    }
    auto const package = paths::normalize_package_path(text, paths::PACKAGE_DEPTH_LIMIT);
    FUZZ_CHECK(!package || entry);
    if (package)
        FUZZ_CHECK(paths::normalize_package_path(*package, paths::PACKAGE_DEPTH_LIMIT) == package);
    else if (entry)
        FUZZ_CHECK(package.error().starts_with("template.package.path_depth_exceeded:{\"actual\":"));

    if (utf8::is_valid(text)) {
        auto const key = paths::collision_key(text);
        FUZZ_CHECK(utf8::is_valid(key));
    }
    auto const id = paths::sanitize_template_id(text);
    FUZZ_CHECK(paths::valid_template_directory_id(id));
    FUZZ_CHECK(id.size() <= 96 + std::string("template-").size());
    FUZZ_CHECK(paths::sanitize_template_id(id) == id);
    (void)paths::valid_template_directory_id(text);

    // A fixed file of a folder that does not exist: passes only when the text, read with either separator, names
    // exactly that folder's TEMPLATE.md or WORKFLOW.md.
    constexpr std::array<std::string_view, 2> FIXED = { "TEMPLATE.md", "WORKFLOW.md" };
    if (paths::validate_fixed_template_path("/kelvo-fuzz-absent/alpha", std::string(text), FIXED)) {
        std::string joined;
        for (char const c : text) {
            char const separator = c == '\\' ? '/' : c;
            if (separator != '/' || !joined.ends_with('/'))
                joined.push_back(separator);
        }
        FUZZ_CHECK(joined == "/kelvo-fuzz-absent/alpha/TEMPLATE.md" || joined == "/kelvo-fuzz-absent/alpha/WORKFLOW.md");
    }
    return 0;
}
