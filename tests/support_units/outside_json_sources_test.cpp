// JSON from outside is read only by the one depth-limited reader: a call of the JSON library's own parser
// anywhere else in the sources would take nesting deep enough to overflow the stack when the value is walked.
#include "support/file_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Whether the text calls the parser of a JSON type: `Json::parse(`, `nlohmann::json::sax_parse(` and the like.
bool calls_library_parser(std::string_view text)
{
    constexpr std::array<std::string_view, 6> types = { "json", "Json", "OrderedJson", "ordered_json", "basic_json", "Value" };
    for (std::string_view const call : { "::parse(", "::sax_parse(" }) {
        for (auto at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
            auto start = at;
            while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '_'))
                --start;
            if (std::ranges::find(types, text.substr(start, at - start)) != types.end())
                return true;
        }
    }
    return false;
}

TEST(OutsideJsonSources, NoSourceCallsTheLibraryParserOutsideTheOneReader)
{
    // The scan itself tells a library call from the strict reader's own.
    EXPECT_TRUE(calls_library_parser("auto v = nlohmann::json::parse(text, nullptr, false);"));
    EXPECT_TRUE(calls_library_parser("OrderedJson::sax_parse(first, last, &builder)"));
    EXPECT_FALSE(calls_library_parser("strict_json::parse(text, 8); strict_json::parse_outside(text);"));

    std::filesystem::path const sources = std::filesystem::path(KELVO_SOURCE_DIR) / "src";
    // The strict reader and its located form are built on the library's parser; nothing else may be.
    std::filesystem::path const readers[] = { sources / "support" / "strict_json.cpp",
        sources / "support" / "strict_json_located.cpp" };
    std::vector<std::string> callers;
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(sources)) {
        auto const extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
            continue;
        ++files;
        if (std::ranges::find(readers, entry.path()) != std::end(readers))
            continue;
        if (calls_library_parser(test_support::file_text(entry.path())))
            callers.push_back(std::filesystem::relative(entry.path(), sources).string());
    }
    EXPECT_GT(files, 100u) << "the source tree was not found at " << sources;
    EXPECT_EQ(callers, std::vector<std::string>()) << "use strict_json::parse_outside or parse_outside_ordered";
}

} // namespace
