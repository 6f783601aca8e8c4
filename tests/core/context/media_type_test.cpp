#include "core/context/content_sniffer.h"
#include "core/context/media_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace app_context;
using namespace std::string_view_literals;

std::vector<std::uint8_t> bytes(std::string_view text)
{
    return { text.begin(), text.end() };
}

struct SniffRow {
    std::string_view name;
    std::string_view content;
    std::string_view type;
};

TEST(ContentSniffer, RecognisesSignatures)
{
    for (auto const& row : std::initializer_list<SniffRow> {
             { "doctype", "<!DOCTYPE html><html>", "text/html" },
             { "doctype lower case after white space", " \n\t<!doctype html>", "text/html" },
             { "html tag", "<html lang=\"en\">", "text/html" },
             { "comment", "<!-- built -->", "text/html" },
             { "tag needs a terminator", "<bx>", "text/plain" },
             { "xml", "<?xml version=\"1.0\"?>", "text/xml" },
             { "pdf", "%PDF-1.7", "application/pdf" },
             { "png", "\x89PNG\r\n\x1A\n\x00\x00"sv, "image/png" },
             { "jpeg", "\xFF\xD8\xFF\xE0"sv, "image/jpeg" },
             { "gif", "GIF89a", "image/gif" },
             { "webp", "RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp" },
             { "icon", "\x00\x00\x01\x00\x01\x00"sv, "image/x-icon" },
             { "woff", "wOFF\x00\x01\x00\x00"sv, "application/font-woff" },
             { "woff2", "wOF2\x00\x01\x00\x00"sv, "application/font-woff" },
             { "truetype", "\x00\x01\x00\x00\x00\x10"sv, "application/font-sfnt" },
             { "opentype", "OTTO\x00\x0A"sv, "application/font-sfnt" },
             { "gzip", "\x1F\x8B\x08\x00"sv, "application/x-gzip" },
             { "zip", "PK\x03\x04"sv, "application/zip" },
             { "mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"sv, "video/mp4" },
             { "text", "export const x = 1;\n", "text/plain" },
             { "utf-8 byte order mark", "\xEF\xBB\xBFhello", "text/plain" },
             { "binary", "\x01\x02\x03\x04"sv, "application/octet-stream" },
             { "empty", "", "text/plain" },
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sniff_media_type(bytes(row.content)), row.type);
    }
}

TEST(ContentSniffer, ReadsOnlyTheResourceHeader)
{
    std::string text(1445, 'a');
    text.push_back('\x01');
    EXPECT_EQ(sniff_media_type(bytes(text)), "text/plain");
}

struct TypeRow {
    std::string_view key;
    std::string_view content;
    std::string_view type;
};

TEST(MediaType, SvgFirstThenSniffingThenTheExtension)
{
    for (auto const& row : std::initializer_list<TypeRow> {
             { "/assets/logo.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml" },
             { "/assets/logo.svg", "\x89PNG\r\n\x1A\n"sv, "image/svg+xml" },
             { "/assets/photo.jpg", "\x89PNG\r\n\x1A\n"sv, "image/png" },
             { "/page.txt", "<!DOCTYPE html>", "text/html" },
             { "/a.js", "x", "text/javascript" },
             { "/a.mjs", "x", "text/javascript" },
             { "/a.css", "x", "text/css" },
             { "/a.less", "x", "text/css" },
             { "/a.sass", "x", "text/css" },
             { "/a.styl", "x", "text/css" },
             { "/a.csv", "x", "text/csv" },
             { "/a.html", "x", "text/html" },
             { "/a.ico", "x", "image/vnd.microsoft.icon" },
             { "/a.json", "{}", "application/json" },
             { "/a.jsonld", "{}", "application/ld+json" },
             { "/a.mp4", "x", "video/mp4" },
             { "/a.bin", "x", "application/octet-stream" },
             { "/a.rtf", "x", "application/rtf" },
             { "/a.txt", "x", "text/plain" },
             { "/a.JS", "x", "text/html" },
             { "/a.md", "x", "text/html" },
             { "/no-extension", "x", "text/html" },
             { "/a.woff2", "\x01\x02"sv, "application/octet-stream" },
         }) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(media_type_of(row.key, bytes(row.content)), row.type);
    }
}

} // namespace
