// Reading the user's Desktop, Documents and Downloads from the XDG user-dirs text.
#include "platform/known_folders.h"

#include <gtest/gtest.h>

namespace {

TEST(KnownFolders, UserDirsLinesAreQuotedAbsoluteOrHomeRelative)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> out;
    };
    for (auto const& row : {
             Case{"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/home/u/Schreibtisch"},
             Case{"  XDG_DESKTOP_DIR=\"/data/desk\"", "/data/desk"},
             Case{"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
             Case{"# XDG_DESKTOP_DIR=\"/commented\"\n", std::nullopt},
             Case{"XDG_DESKTOP_DIR=relative\n", std::nullopt},
             Case{"XDG_DESKTOP_DIR=\"desk\"\n", std::nullopt},
             Case{"XDG_DESKTOP_DIRX=\"/x\"\n", std::nullopt},
             Case{"XDG_DOCUMENTS_DIR=\"/docs\"\n", std::nullopt},
             Case{"XDG_DESKTOP_DIR=\"/first\"\nXDG_DESKTOP_DIR=\"/second\"\n", "/second"},
             Case{"XDG_DESKTOP_DIR=\"/unclosed\n", std::nullopt},
         }) {
        SCOPED_TRACE(row.text);
        auto found = known_folders::user_dir_from_text(row.text, "XDG_DESKTOP_DIR", "/home/u");
        if (row.out)
            EXPECT_EQ(found, std::filesystem::path(*row.out));
        else
            EXPECT_FALSE(found.has_value()) << *found;
    }
}

} // namespace
