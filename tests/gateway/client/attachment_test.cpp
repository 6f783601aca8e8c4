/*
 * Pins how loosely shaped attachment JSON is turned into a normalised record. The common fields
 * and the kind are settled from trimmed texts, and a payload is picked from an image reference,
 * parsed data, a template's file, inline text or a fallback chain. Kind and payload are separate
 * decisions, so a record of kind parsed can end up carrying inline text. The table tests compare
 * exact output text through one shared helper; the last two cover whole lists and the helpers that
 * edit a target in place.
 */
#include "gateway/client/attachment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gateway_client;

struct Row {
    char const* name;
    char const* attachment;
    // The complete record as compact text with keys in sorted order, for example kind before name
    // before source; a row written in another order fails even when its values are right.
    char const* expected;
};

// A failed ASSERT_TRUE returns from this helper, so later rows of the same table are not run,
// whereas a failed EXPECT_EQ lets the loop go on. Every row uses position 0, which is why the
// default name in these tables is attachment-1.
void expect_normalised(std::span<Row const> rows)
{
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const record = normalize_gateway_attachment(Json::parse(row.attachment), 0);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->dump(), row.expected);
    }
}

TEST(GatewayAttachment, OnlyObjectsAreAttachments)
{
    for (char const* value : { "null", "\"file\"", "[]", "3", "true" }) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(normalize_gateway_attachment(Json::parse(value), 0));
    }
}

// A usable size is a non-negative integer as JSON stores it. With sizeBytes -1 or 10.5 the value
// of size, 20, is taken instead; 1e3 equals 1000 but parses as floating point, so with no size
// beside it the member is left out. The largest row is 2^64 - 1, which a signed 64-bit or double
// value could not hold exactly.
TEST(GatewayAttachment, CommonFields)
{
    Row const rows[] = {
        { "empty object gets defaults", "{}", R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "trimmed id, name, mime type and source; unknown members dropped",
          R"({"id":" a1 ","name":" n ","mimeType":" image/png ","source":" upload ","extra":1,"authToken":"x"})",
          R"({"id":"a1","kind":"file","mimeType":"image/png","name":"n","source":"upload"})" },
        { "blank and mistyped texts fall back",
          R"({"id":" ","name":"\u3000","mimeType":"","source":" ","kind":5})",
          R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "sizeBytes wins over size", R"({"sizeBytes":10,"size":20})",
          R"({"kind":"file","name":"attachment-1","sizeBytes":10,"source":"composer"})" },
        { "negative sizeBytes falls back to size", R"({"sizeBytes":-1,"size":20})",
          R"({"kind":"file","name":"attachment-1","sizeBytes":20,"source":"composer"})" },
        { "fractional sizeBytes falls back to size", R"({"sizeBytes":10.5,"size":20})",
          R"({"kind":"file","name":"attachment-1","sizeBytes":20,"source":"composer"})" },
        { "exponent counts as unusable", R"({"sizeBytes":1e3})",
          R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "string sizeBytes without size", R"({"sizeBytes":"10"})",
          R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "largest size passes", R"({"size":18446744073709551615})",
          R"({"kind":"file","name":"attachment-1","sizeBytes":18446744073709551615,"source":"composer"})" },
    };
    expect_normalised(rows);
}

// The order is a non-blank kind, then a parsed object, then the type image, then a path, then
// content, and file when nothing applies. An unrecognised kind ends the search at file: "Text"
// with content gives file, although the content alone would have given text.
TEST(GatewayAttachment, KindInference)
{
    struct KindRow {
        char const* name;
        char const* attachment;
        char const* kind;
    };
    KindRow const rows[] = {
        { "known kind trimmed", R"({"kind":" directory ","parsed":{}})", "directory" },
        { "kind is case-sensitive", R"({"kind":"Text","content":"x"})", "file" },
        { "unknown kind", R"({"kind":"video"})", "file" },
        { "blank kind falls through to parsed", R"({"kind":" ","parsed":{},"type":"image"})", "parsed" },
        { "image type", R"({"type":" image ","path":"/a.png"})", "image" },
        { "other type ignored", R"({"type":"Image","path":"/a"})", "file" },
        { "path", R"({"path":" /a ","content":"x"})", "file" },
        { "content", R"({"path":" ","content":" x "})", "text" },
        { "nothing", R"({"content":" "})", "file" },
    };
    for (KindRow const& row : rows) {
        SCOPED_TRACE(row.name);
        // Position 4 is zero-based and the default name counts from one, hence attachment-5.
        auto const record = normalize_gateway_attachment(Json::parse(row.attachment), 4);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->at("kind"), row.kind);
        EXPECT_EQ(record->at("name"), "attachment-5");
    }
}

// Inline data is recognised whatever its case or leading space but sent exactly as received. An
// http or https url lets the attachment's own mime type and path be written over the copied
// reference, so image/jpeg becomes image/png while w stays 3; with an ftp url the copy gets
// neither. The text data:image has no slash after it, so it does not count and the record carries
// no payload.
TEST(GatewayAttachment, ImageRoute)
{
    Row const rows[] = {
        { "inline data url kept exactly, leading space included",
          R"({"type":"image","name":"shot","data":" DATA:IMAGE/png;base64,AA","mimeType":" image/png ",)"
          R"("path":" /tmp/a.png ","originalPath":"/o.png"})",
          R"({"imageRef":{"dataUrl":" DATA:IMAGE/png;base64,AA","hasInlineData":true,"localPath":"/tmp/a.png",)"
          R"("mimeType":"image/png","originalPath":"/o.png"},"kind":"image","mimeType":"image/png","name":"shot",)"
          R"("source":"composer"})" },
        { "interface image reference with an https url gets the added members",
          R"({"type":"image","imageRef":{"url":"HTTPS://x/y.png","mimeType":"image/jpeg","w":3},"mimeType":"image/png",)"
          R"("path":"/p.png"})",
          R"({"imageRef":{"localPath":"/p.png","mimeType":"image/png","url":"HTTPS://x/y.png","w":3},"kind":"image",)"
          R"("mimeType":"image/png","name":"attachment-1","source":"composer"})" },
        { "blank interface mime type keeps the copied one",
          R"({"kind":"image","imageRef":{"url":" http://x","mimeType":"image/jpeg"},"mimeType":" "})",
          R"({"imageRef":{"mimeType":"image/jpeg","url":" http://x"},"kind":"image","name":"attachment-1",)"
          R"("source":"composer"})" },
        { "unusable url: the interface reference is copied unchanged",
          R"({"type":"image","imageRef":{"url":"ftp://x"},"mimeType":"image/png","path":"/p.png"})",
          R"({"imageRef":{"url":"ftp://x"},"kind":"image","mimeType":"image/png","name":"attachment-1",)"
          R"("source":"composer"})" },
        { "data that is not an image data url is ignored; path goes to the fallback",
          R"({"type":"image","data":"data:text/plain,hi","path":" /p.png "})",
          R"({"kind":"image","localFile":{"path":"/p.png"},"name":"attachment-1","source":"composer"})" },
        { "too short to be an image data url", R"({"kind":"image","data":"data:image"})",
          R"({"kind":"image","name":"attachment-1","source":"composer"})" },
        { "image references of other kinds are not read",
          R"({"kind":"file","imageRef":{"url":"https://x"},"data":"data:image/png;base64,AA"})",
          R"({"kind":"file","name":"attachment-1","source":"composer"})" },
    };
    expect_normalised(rows);
}

// An interface parsedRef is taken by its presence, so even {} is sent. A parsed object is used
// only when a recognised member holds non-blank text; otherwise the kind stays parsed but the
// payload comes from a later route. The source path is localFile's path before the top-level one,
// as in /lf.pdf over /top.pdf.
TEST(GatewayAttachment, ParsedRoute)
{
    Row const rows[] = {
        { "built from parsed, source path from the local file",
          R"({"parsed":{"parser":" pdf ","summary":"","fileHash":5,"cacheKey":" k ","other":"x"},)"
          R"("localFile":{"path":" /lf.pdf "},"path":"/top.pdf","content":"text"})",
          R"({"kind":"parsed","name":"attachment-1","parsedRef":{"cacheKey":"k","parser":"pdf","sourcePath":"/lf.pdf"},)"
          R"("source":"composer"})" },
        { "interface parsed reference copied, source path replaced",
          R"({"kind":"file","parsedRef":{"sourcePath":"old","x":1},"path":" /a.pdf "})",
          R"({"kind":"file","name":"attachment-1","parsedRef":{"sourcePath":"/a.pdf","x":1},"source":"composer"})" },
        { "empty parsed reference copied without a source path", R"({"parsedRef":{}})",
          R"({"kind":"file","name":"attachment-1","parsedRef":{},"source":"composer"})" },
        { "empty parsed object: later routes apply",
          R"({"parsed":{},"name":"n.md","content":" body ","path":" /d/n.md "})",
          R"({"inlineText":{"sourcePath":"/d/n.md","text":"body"},"kind":"parsed","name":"n.md","source":"composer"})" },
        { "parsed members all blank", R"({"parsed":{"parser":" ","name":""},"localFile":{"path":"/a"}})",
          R"({"kind":"parsed","localFile":{"path":"/a"},"name":"attachment-1","source":"composer"})" },
    };
    expect_normalised(rows);
}

// For a template the file comes before the text, even where readme.md has a body that could be
// sent inline. A localFile object is copied as it stands, padding in " x " included, while a bare
// path is trimmed and wrapped in a new object.
TEST(GatewayAttachment, TemplateRoute)
{
    Row const rows[] = {
        { "template source prefers the path over text content",
          R"({"source":" template ","path":" /t/readme.md ","content":"body"})",
          R"({"kind":"file","localFile":{"path":"/t/readme.md"},"name":"attachment-1","source":"template"})" },
        { "template local file copied",
          R"({"source":"template","localFile":{"path":" x ","size":1},"path":"/other"})",
          R"({"kind":"file","localFile":{"path":" x ","size":1},"name":"attachment-1","source":"template"})" },
        { "template without a file goes on to the inline route",
          R"({"source":"template","kind":"text","content":" hi "})",
          R"({"inlineText":{"text":"hi"},"kind":"text","name":"attachment-1","source":"template"})" },
        { "template is case-sensitive", R"({"source":"Template","name":"a.md","path":"/a.md","content":"c"})",
          R"({"inlineText":{"sourcePath":"/a.md","text":"c"},"kind":"file","name":"a.md","source":"Template"})" },
    };
    expect_normalised(rows);
}

// Text-like content is sent inline together with its path; otherwise a present path wins and the
// content is dropped. Kind text, a text media type or a known extension each suffice. The
// extension is what follows the last dot, trimmed and compared without case: "a. md" gives md,
// while /src.d/Makefile gives d/Makefile, which matches nothing. A name replaces the path in that
// test, so a.pdf at /p/a.md is not text-like.
TEST(GatewayAttachment, InlineRouteAndTextLikeTest)
{
    // A supplied inlineText object beats content even when its text is blank: the record keeps " "
    // and not body, and gains only the source path.
    Row const rows[] = {
        { "markdown name and padded content",
          R"({"name":"  notes.md  ","content":"  hello  "})",
          R"({"inlineText":{"text":"hello"},"kind":"text","name":"notes.md","source":"composer"})" },
        { "PDF path keeps the file and drops the content",
          R"({"kind":"file","path":"/d/a.PDF","content":"text"})",
          R"({"kind":"file","localFile":{"path":"/d/a.PDF"},"name":"attachment-1","source":"composer"})" },
        { "PY path sends the content with its source path",
          R"({"kind":"file","path":" /d/a.PY ","content":" x = 1 "})",
          R"({"inlineText":{"sourcePath":"/d/a.PY","text":"x = 1"},"kind":"file","name":"attachment-1",)"
          R"("source":"composer"})" },
        { "text-like media type", R"({"mimeType":" Application/JSON ","path":"/d/data","content":"{}"})",
          R"({"inlineText":{"sourcePath":"/d/data","text":"{}"},"kind":"file","mimeType":"Application/JSON",)"
          R"("name":"attachment-1","source":"composer"})" },
        { "text/ prefix", R"({"mimeType":"TEXT/csv","path":"/d/x.bin","content":"a,b"})",
          R"({"inlineText":{"sourcePath":"/d/x.bin","text":"a,b"},"kind":"file","mimeType":"TEXT/csv",)"
          R"("name":"attachment-1","source":"composer"})" },
        { "padded extension still counts", R"({"name":"a. md ","path":"/p","content":"c"})",
          R"({"inlineText":{"sourcePath":"/p","text":"c"},"kind":"file","name":"a. md","source":"composer"})" },
        { "the name wins over the path for the extension", R"({"name":"a.pdf","path":"/p/a.md","content":"c"})",
          R"({"kind":"file","localFile":{"path":"/p/a.md"},"name":"a.pdf","source":"composer"})" },
        { "last dot may sit in a folder name", R"({"path":"/src.d/Makefile","content":"all:"})",
          R"({"kind":"file","localFile":{"path":"/src.d/Makefile"},"name":"attachment-1","source":"composer"})" },
        { "name without a dot is not text-like", R"({"name":"Makefile","path":"/p","content":"all:"})",
          R"({"kind":"file","localFile":{"path":"/p"},"name":"Makefile","source":"composer"})" },
        { "trailing dot gives an empty extension", R"({"name":"a.","path":"/p","content":"x"})",
          R"({"kind":"file","localFile":{"path":"/p"},"name":"a.","source":"composer"})" },
        { "interface kind text makes it text-like", R"({"kind":" text ","path":"/p/a.bin","content":"x"})",
          R"({"inlineText":{"sourcePath":"/p/a.bin","text":"x"},"kind":"text","name":"attachment-1",)"
          R"("source":"composer"})" },
        { "interface inline text copied even when its text is blank",
          R"({"name":"a.txt","inlineText":{"text":" "},"content":"body","localFile":{"path":" /lf "}})",
          R"({"inlineText":{"sourcePath":"/lf","text":" "},"kind":"text","name":"a.txt","source":"composer"})" },
        { "capital Text kind: the fallback still sends the content, without a source path",
          R"({"kind":"Text","content":" body "})",
          R"({"inlineText":{"text":"body"},"kind":"file","name":"attachment-1","source":"composer"})" },
    };
    expect_normalised(rows);
}

// The order is localFile, path, contentRef, inlineText, content, and the first usable one ends the
// search. In the contentRef row the kind is still text, because kind inference looks at content
// and not at the chosen payload. A member of the wrong JSON type counts as absent.
TEST(GatewayAttachment, FallbackOrder)
{
    Row const rows[] = {
        { "local file first", R"({"localFile":{"path":"a"},"contentRef":{"id":1},"inlineText":{"text":"t"},"path":"/p"})",
          R"({"kind":"file","localFile":{"path":"a"},"name":"attachment-1","source":"composer"})" },
        { "legacy path next", R"({"path":" /p ","contentRef":{"id":1}})",
          R"({"kind":"file","localFile":{"path":"/p"},"name":"attachment-1","source":"composer"})" },
        { "content reference next", R"({"contentRef":{"id":1},"inlineText":{"text":"t"},"content":"c"})",
          R"({"contentRef":{"id":1},"kind":"text","name":"attachment-1","source":"composer"})" },
        { "inline text object next", R"({"inlineText":{"x":1},"content":"c"})",
          R"({"inlineText":{"x":1},"kind":"text","name":"attachment-1","source":"composer"})" },
        { "image with only a path", R"({"type":"image","path":"/a.png"})",
          R"({"kind":"image","localFile":{"path":"/a.png"},"name":"attachment-1","source":"composer"})" },
        { "mistyped payload members ignored", R"({"localFile":"x","contentRef":[1],"inlineText":"t"})",
          R"({"kind":"file","name":"attachment-1","source":"composer"})" },
    };
    expect_normalised(rows);
}

// Default names follow the place in the input list, not in the output: the empty objects at
// indexes 1 and 4 become attachment-2 and attachment-5 although the scalars at 0 and 2 were
// dropped.
TEST(GatewayAttachments, DroppedElementsStillCountForPositions)
{
    std::vector<Json> const records =
        normalize_gateway_attachments({ Json(1), Json::object(), Json("x"), Json::parse(R"({"name":" b "})"), Json::object() });
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].dump(), R"({"kind":"file","name":"attachment-2","source":"composer"})");
    EXPECT_EQ(records[1].at("name"), "b");
    EXPECT_EQ(records[2].at("name"), "attachment-5");
}

// The helpers change the target in place, and the first two report whether they found a usable
// text. The source path goes in last because it can only be added to an inlineText object.
TEST(GatewayAttachments, LegacyInsertions)
{
    Json const attachment = Json::parse(R"({"path":" /p ","content":" c ","localFile":{"path":" /lf "}})");
    // The old localFile is a string, so the insertion has to replace it. It takes /p from path and
    // ignores the attachment's localFile, whereas the source path prefers /lf.
    Json target = Json::parse(R"({"localFile":"old","inlineText":{"text":"t"}})");
    EXPECT_TRUE(insert_legacy_local_file(target, attachment));
    EXPECT_TRUE(insert_legacy_inline_text(target, attachment));
    insert_inline_source_path(target, attachment);
    EXPECT_EQ(target.dump(), R"({"inlineText":{"sourcePath":"/lf","text":"c"},"localFile":{"path":"/p"}})");

    Json const blank = Json::parse(R"({"path":" ","content":5})");
    Json untouched = Json::parse(R"({"inlineText":"not an object"})");
    EXPECT_FALSE(insert_legacy_local_file(untouched, blank));
    EXPECT_FALSE(insert_legacy_inline_text(untouched, blank));
    // The full attachment is used here so that a source path is available and only the target's
    // string-valued inlineText can stop the insertion.
    insert_inline_source_path(untouched, attachment);
    EXPECT_EQ(untouched.dump(), R"({"inlineText":"not an object"})");
}

} // namespace
