/*
 * Runs a table of texts through the function that bounds a line for stderr, checking the escapes,
 * the cut at the byte limit and the closing line feed.
 */
#include "logging/stderr_line.h"

#include "logging/truncate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using logging::MAX_STDERR_LINE_BYTES;
using logging::TRUNCATION_MARK;

TEST(BoundedStderrLine, ControlsAreEscapedAndTheCutFallsBetweenWholeCharacters)
{
    std::string const mark(TRUNCATION_MARK);
    // Leaves two bytes of room: a NUL written as \x00 needs four, so it is dropped whole, while an
    // x fits and the three-byte character after it does not. The mark comes on top of the bound.
    std::string const fill(MAX_STDERR_LINE_BYTES - 2, 'a');
    struct Row {
        char const* name;
        std::string text;
        std::string expected;
    };
    Row const rows[] = {
        {"plain", "model kelvo-coder", "model kelvo-coder\n"},
        {"tab kept", "a\tb", "a\tb\n"},
        {"nul, feed and escape", std::string("a\0b\nc\x1b[2J", 9), "a\\x00b\\x0ac\\x1b[2J\n"},
        {"delete", "x\x7fy", "x\\x7fy\n"},
        {"non-ASCII as is", "caf\xc3\xa9", "caf\xc3\xa9\n"},
        {"exactly at the bound", std::string(MAX_STDERR_LINE_BYTES, 'b'), std::string(MAX_STDERR_LINE_BYTES, 'b') + "\n"},
        {"one past the bound", std::string(MAX_STDERR_LINE_BYTES + 1, 'b'),
         std::string(MAX_STDERR_LINE_BYTES, 'b') + mark + "\n"},
        {"escape not split", fill + std::string("\0\0", 2), fill + mark + "\n"},
        {"character not split", fill + "x\xe2\x82\xac", fill + "x" + mark + "\n"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(logging::bounded_stderr_line(row.text), row.expected);
    }
}

} // namespace
