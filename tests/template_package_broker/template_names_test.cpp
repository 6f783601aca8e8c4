#include "template_package_broker/package/package_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace paths = template_package_broker::package::package_path;

std::string repeated(std::string const& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(CollisionKey, MergesLetterCaseAndCompositionAndNothingElse)
{
    struct Row {
        std::string a;
        std::string b;
        bool collide;
    };
    Row const rows[] = {
        { "Readme.MD", "readme.md", true },
        { "caf\xC3\xA9", "cafe\xCC\x81", true },                // é precomposed and decomposed
        { "CAF\xC3\x89", "cafe\xCC\x81", true },                // É and e + U+0301
        { "STRASSE", "stra\xC3\x9F" "e", false },               // ß has no one-letter upper case here
        { "\xC4\xB0", "i\xCC\x87", true },                      // İ lower-cases to i + U+0307
        { "\xC4\xB0", "i", false },
        { "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83", true },        // a capital sigma is always the medial one
        { "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82", false },       // never the final one
        { "a/b", "a\\b", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.a + " | " + row.b);
        EXPECT_EQ(paths::collision_key(row.a) == paths::collision_key(row.b), row.collide);
    }
    EXPECT_EQ(paths::collision_key("Attachments/\xC3\x89T\xC3\x89.PNG"), "attachments/\xC3\xA9t\xC3\xA9.png");
}

TEST(TemplateDirectoryId, AcceptsPortableFolderNamesOnly)
{
    struct Row {
        std::string id;
        bool valid;
    };
    Row const rows[] = {
        { "my-template", true },
        { "-", true },
        { "__a--b__", true },
        { std::string(255, 'a'), true },
        { std::string(256, 'a'), false },
        { "", false },
        { "NUL", false },
        { "com1", false },
        { "Lpt9", false },
        { "nul1", true },
        { "com0", true },
        { "a.b", false },
        { "a b", false },
        { "\xE6\xA8\xA1\xE6\x9D\xBF_2024", true },   // two ideographs and _2024
        { "\xE4\xB8\x80\xE9\xBF\xBF", true },         // U+4E00 and U+9FFF
        { "\xE3\x90\x80", false },                    // U+3400, outside the range
        { "\xC3\xA9", false },
        { "a\xFF", false },
        // Letters outside ASCII, whose code points end in the byte of an ASCII letter or digit.
        { "\xD0\xB0\xD0\xB0", false },              // Cyrillic а (U+0430) twice
        { "\xC5\xB1", false },                      // ű (U+0171)
        { "Caf\xC3\xA9", false },                   // é precomposed
        { "Cafe\xCC\x81", false },                  // e and a combining acute accent
        { "\xE2\x85\xA1" "a", false },               // Roman numeral two (U+2161)
        { "tmpl-\xF0\x9F\x99\x81", false },          // an emoji (U+1F641)
        { "\xEF\xBC\xA1", false },                   // full-width A (U+FF21)
        { "\xE4\xB8\x80" "a-_\xE9\xBF\xBF", true },   // ideographs at both ends of the range with ASCII between
        { "\xE4\xB7\xBF", false },                   // U+4DFF, just below the range
        { "\xEA\x80\x80", false },                   // U+A000, just above it
        { "\xF0\xA0\x80\x80", false },               // U+20000, an ideograph of a later block
        // Bytes that are no UTF-8 at all.
        { "\xC1\xA1", false },                      // overlong "a"
        { "\xE0\x81\xA1", false },                  // overlong "a" in three bytes
        { "\xED\xA0\x80", false },                  // a surrogate
        { "\xE4\xB8", false },                      // an ideograph cut short
        { "a\x80", false },                          // a lone continuation byte
        { std::string("a\0b", 3), false },
        { repeated("\xE4\xB8\x80", 85), true },        // 255 bytes
        { repeated("\xE4\xB8\x80", 86), false },       // 258 bytes
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(paths::valid_template_directory_id(row.id), row.valid);
    }
}

TEST(SanitizeTemplateId, DerivesAValidFolderNameFromAnyTitle)
{
    std::string const ideographs_40 = repeated("\xE6\xA8\xA1", 40);
    std::string const cut_at_a_space = repeated("x", 95) + repeated(" yyy", 1);
    struct Row {
        char const* name;
        std::string title;
        std::string id;
    };
    Row const rows[] = {
        { "words", "My Template", "my-template" },
        { "spaces_and_punctuation", "  Hello   World!! ", "hello-world" },
        { "full_width_with_ideographic_space", "\xEF\xBC\xA1\xEF\xBC\xA2\xE3\x80\x80\xEF\xBC\x91\xEF\xBC\x92",
            "ab-12" },
        { "ideographs", "\xE6\xA8\xA1\xE6\x9D\xBF \xE8\xAF\xB4\xE6\x98\x8E",
            "\xE6\xA8\xA1\xE6\x9D\xBF-\xE8\xAF\xB4\xE6\x98\x8E" },
        { "empty", "", "template" },
        { "punctuation_only", "!!!...", "template" },
        { "device_name", "CON", "template-con" },
        { "numbered_device_name", "Com1", "template-com1" },
        { "dot_dropped", "a.b", "ab" },
        { "typed_hyphen_merged", "a - b", "a-b" },
        { "hyphens_at_the_ends", "--a--", "a" },
        { "underscore_kept", "a_b", "a_b" },
        { "next_line_is_dropped", "a\xC2\x85" "b", "ab" },
        { "byte_order_mark_separates", "a\xEF\xBB\xBF" "b", "a-b" },
        { "no_break_space_separates", "a\xC2\xA0" "b", "a-b" },
        { "tab_and_line_feed_separate", "a\t\nb", "a-b" },
        { "accents_dropped", "Caf\xC3\xA9", "caf" },
        { "200_letters", std::string(200, 'x'), std::string(96, 'x') },
        { "40_ideographs", ideographs_40, repeated("\xE6\xA8\xA1", 32) },
        { "hyphen_at_the_cut", cut_at_a_space, std::string(95, 'x') },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const id = paths::sanitize_template_id(row.title);
        EXPECT_EQ(id, row.id);
        EXPECT_TRUE(paths::valid_template_directory_id(id));
        EXPECT_EQ(paths::sanitize_template_id(id), id) << "a derived name derives itself";
    }
}

} // namespace
