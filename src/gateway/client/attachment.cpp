/*
 * Normalisation builds a fresh record from known keys of the attachment, so a top-level key that
 * no step reads does not reach the result. The common members (name, kind, size, source) are
 * written first; then the image, parsed, template and inline routes are tried in that order, and
 * the first that answers true ends the work. A route that answers false has written no payload
 * key, so the next one starts afresh and the record ends with at most one. When no route finishes,
 * a fallback chain takes the first payload it can write.
 */
#include "gateway/client/attachment.h"

#include "gateway/client/frame_params.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace gateway_client {

// Compared byte for byte with the trimmed `kind`, so "Image" is not a known kind.
static constexpr std::array<std::string_view, 6> KNOWN_KINDS = { "text", "file", "path", "image", "parsed", "directory" };

// Entries are lower case because is_text_like lowers the media type first. Types under "text/" are
// matched there by prefix and need no entry.
static constexpr std::array<std::string_view, 6> TEXT_LIKE_MEDIA_TYPES = {
    "application/json", "application/xml",        "application/yaml",
    "application/x-yaml", "application/javascript", "application/typescript",
};

// Entries are lower case and have no dot, as is_text_like_file_name lowers the part after the dot
// before searching. Keep the count in step with the list: too large a count leaves empty entries
// at the end, too small a one does not compile.
static constexpr std::array<std::string_view, 35> TEXT_LIKE_EXTENSIONS = {
    "txt", "md",   "markdown", "csv", "tsv", "tab", "json", "yaml", "yml", "xml", "toml", "ini",
    "log", "js",   "ts",       "jsx", "tsx", "py",  "java", "go",   "rs",  "c",   "cpp",  "h",
    "html", "htm", "css",      "scss", "sql", "sh", "bash", "zsh",  "bat", "cmd", "ps1",
};

// `sourcePath` is absent because apply_parsed_route takes it from source_path, not from `parsed`.
static constexpr std::array<std::string_view, 9> PARSED_REF_MEMBERS = {
    "parser", "fileHash", "cacheKey", "name", "mimeType", "contentPath", "chunksPath", "manifestPath", "summary",
};

template <std::size_t N>
static bool contains(std::array<std::string_view, N> const& words, std::string_view word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// `lower_prefix` must already be lower case, since only `text` is lowered. Just the head of `text`
// is converted, so a long data URL is not lowered whole; "DATA:Image/png" matches "data:image/".
static bool starts_with_ascii_case_insensitive(std::string_view text, std::string_view lower_prefix)
{
    return text.size() >= lower_prefix.size() && ascii::to_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

// The text without the white space at its start only.
static std::string_view leading_trimmed(std::string_view text)
{
    std::string_view const trimmed = string_utils::trim_white_space(text);
    // Blank text leaves here because the subtraction below needs a `trimmed` that points into
    // `text`.
    if (trimmed.empty())
        return {};
    // For "  ab " the trimmed view starts 2 bytes in, so the result is "ab " with its last space
    // kept.
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// The view borrows from `object` and must not outlive it.
static std::optional<std::string_view> non_blank_member(Json const& object, std::string_view key)
{
    return trimmed_non_blank(string_member(object, key));
}

static bool is_object_member(Json const& object, std::string_view key)
{
    auto const found = object.find(key);
    return found != object.end() && found->is_object();
}

// Negative integers, floating-point numbers and strings give nothing; zero counts as a value.
static std::optional<std::uint64_t> non_negative_integer_member(Json const& object, std::string_view key)
{
    auto const found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    // A Json integer made from a signed value is stored as signed even when it is not negative, so
    // the unsigned test above misses it.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

// The order of the tests decides mixed input: with `type` "image" and a `path`, the kind is
// "image", because `type` is read before `path`.
static std::string infer_kind(Json const& attachment)
{
    // A non-blank `kind` settles the matter even when unknown: "video" becomes "file" without a
    // look at the other members.
    if (auto const kind = non_blank_member(attachment, "kind"))
        return contains(KNOWN_KINDS, *kind) ? std::string(*kind) : std::string("file");
    if (is_object_member(attachment, "parsed"))
        return "parsed";
    if (auto const type = string_member(attachment, "type"); type && string_utils::trim_white_space(*type) == "image")
        return "image";
    if (non_blank_member(attachment, "path"))
        return "file";
    if (non_blank_member(attachment, "content"))
        return "text";
    return "file";
}

// The `path` of an interface `localFile`, else the top-level `path`; trimmed, never blank.
static std::optional<std::string_view> source_path(Json const& attachment)
{
    auto const local_file = attachment.find("localFile");
    if (local_file != attachment.end() && local_file->is_object()) {
        if (auto const path = non_blank_member(*local_file, "path"))
            return path;
    }
    return non_blank_member(attachment, "path");
}

static bool is_text_like_file_name(std::string_view file_name)
{
    // The argument may be a whole path, so the last dot can sit in a folder name: "/a.d/readme"
    // yields "d/readme", which is not listed. "archive.tar.gz" yields "gz".
    auto const dot = file_name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    std::string const extension = ascii::to_lower(string_utils::trim_white_space(file_name.substr(dot + 1)));
    return !extension.empty() && contains(TEXT_LIKE_EXTENSIONS, extension);
}

// Reads the attachment's own `kind`, not the inferred one. An object with nothing but `content` is
// inferred as "text" yet answers false here, and gets its `inlineText` from apply_fallback
// instead.
static bool is_text_like(Json const& attachment)
{
    if (auto const kind = string_member(attachment, "kind"); kind && string_utils::trim_white_space(*kind) == "text")
        return true;
    if (auto const mime_type = non_blank_member(attachment, "mimeType")) {
        std::string const lowered = ascii::to_lower(*mime_type);
        // The list needs an exact match, so "application/json; charset=utf-8" misses it, while
        // "text/plain; charset=utf-8" passes by its prefix. A miss is not final: the file name is
        // still tried.
        if (lowered.starts_with("text/") || contains(TEXT_LIKE_MEDIA_TYPES, lowered))
            return true;
    }
    // `path` is consulted only when `name` is missing or blank; a name without a listed extension
    // is not given a second chance through `path`.
    auto file_name = non_blank_member(attachment, "name");
    if (!file_name)
        file_name = non_blank_member(attachment, "path");
    return file_name && is_text_like_file_name(*file_name);
}

static bool has_inline_content(Json const& attachment)
{
    auto const inline_text = attachment.find("inlineText");
    if (inline_text != attachment.end() && inline_text->is_object() && non_blank_member(*inline_text, "text"))
        return true;
    return non_blank_member(attachment, "content").has_value();
}

// Usable means that the record itself holds image data or a web address. A `localPath` alone does
// not count, which lets an image known only by its path fall through to the later routes.
static bool is_usable_image_record(Json const& image)
{
    if (auto const data_url = string_member(image, "dataUrl");
        data_url && starts_with_ascii_case_insensitive(leading_trimmed(*data_url), "data:image/"))
        return true;
    auto const url = string_member(image, "url");
    if (!url)
        return false;
    std::string_view const start = leading_trimmed(*url);
    return starts_with_ascii_case_insensitive(start, "http://") || starts_with_ascii_case_insensitive(start, "https://");
}

// Answers true when the image route finished the record.
static bool apply_image_route(Json& record, Json const& attachment)
{
    auto const interface_image = attachment.find("imageRef");
    bool const has_interface_image = interface_image != attachment.end() && interface_image->is_object();
    // Works on a copy, so that the interface's own `imageRef` stays intact for the second choice
    // below.
    Json image = has_interface_image ? *interface_image : Json::object();
    insert_optional_string(image, "mimeType", string_member(attachment, "mimeType"));
    if (auto const data = string_member(attachment, "data");
        data && starts_with_ascii_case_insensitive(leading_trimmed(*data), "data:image/")) {
        image["hasInlineData"] = true;
        image["dataUrl"] = *data;
    }
    insert_optional_string(image, "localPath", string_member(attachment, "path"));
    insert_optional_string(image, "originalPath", string_member(attachment, "originalPath"));
    if (is_usable_image_record(image)) {
        record["imageRef"] = std::move(image);
        return true;
    }
    // The merged copy is not usable, so the interface's `imageRef` goes out as it came, without
    // the members added above.
    if (has_interface_image) {
        record["imageRef"] = *interface_image;
        return true;
    }
    // With `kind` "image" and only `path` "/a.png", control ends here; the other routes decline
    // too, and the fallback writes `localFile` with that path while `kind` stays "image".
    return false;
}

// Answers true when the parsed route finished the record.
static bool apply_parsed_route(Json& record, Json const& attachment)
{
    // A ready `parsedRef` wins over one built from `parsed`.
    if (!copy_object_field(record, attachment, "parsedRef")) {
        auto const parsed = attachment.find("parsed");
        if (parsed == attachment.end() || !parsed->is_object())
            return false;
        Json built = Json::object();
        for (std::string_view const member : PARSED_REF_MEMBERS)
            insert_optional_string(built, member, string_member(*parsed, member));
        // `parsed` held none of the listed strings; answering false before `record` is touched
        // leaves the payload to the later routes.
        if (built.empty())
            return false;
        record["parsedRef"] = std::move(built);
    }
    if (auto const path = source_path(attachment))
        record["parsedRef"]["sourcePath"] = *path;
    return true;
}

// Answers true when the template route finished the record.
static bool apply_template_route(Json& record, Json const& attachment)
{
    auto const source = string_member(attachment, "source");
    if (!source || string_utils::trim_white_space(*source) != "template")
        return false;
    // A template without a usable local file answers false and goes on to the inline route.
    return copy_object_field(record, attachment, "localFile") || insert_legacy_local_file(record, attachment);
}

// Answers true when the inline route finished the record.
static bool apply_inline_route(Json& record, Json const& attachment)
{
    // Both tests are needed: content of an attachment that does not look like text is left to the
    // fallback, which prefers a local file to the inline text.
    if (!has_inline_content(attachment) || !is_text_like(attachment))
        return false;
    if (!copy_object_field(record, attachment, "inlineText") && !insert_legacy_inline_text(record, attachment))
        return false;
    insert_inline_source_path(record, attachment);
    return true;
}

static void apply_fallback(Json& record, Json const& attachment)
{
    (void)(copy_object_field(record, attachment, "localFile") || insert_legacy_local_file(record, attachment)
           || copy_object_field(record, attachment, "contentRef") || copy_object_field(record, attachment, "inlineText")
           || insert_legacy_inline_text(record, attachment)); // The first one that writes its key ends the chain.
}

std::optional<Json> normalize_gateway_attachment(Json attachment, std::uint64_t position)
{
    if (!attachment.is_object())
        return std::nullopt;

    Json record = Json::object();
    insert_optional_string(record, "id", string_member(attachment, "id"));
    auto const name = non_blank_member(attachment, "name");
    record["name"] = name ? std::string(*name) : str_cat("attachment-", position + 1);
    std::string const kind = infer_kind(attachment);
    record["kind"] = kind;
    insert_optional_string(record, "mimeType", string_member(attachment, "mimeType"));
    // `size` is read when `sizeBytes` is absent or unfit, for example negative; a `sizeBytes` of 0
    // is kept.
    auto size_bytes = non_negative_integer_member(attachment, "sizeBytes");
    if (!size_bytes)
        size_bytes = non_negative_integer_member(attachment, "size");
    if (size_bytes)
        record["sizeBytes"] = *size_bytes;
    auto const source = non_blank_member(attachment, "source");
    record["source"] = source ? std::string(*source) : std::string("composer");

    // Tests the inferred kind, so an attachment marked only by `type` "image" takes this route
    // too.
    if (kind == "image" && apply_image_route(record, attachment))
        return record;
    if (apply_parsed_route(record, attachment))
        return record;
    if (apply_template_route(record, attachment))
        return record;
    if (apply_inline_route(record, attachment))
        return record;
    apply_fallback(record, attachment);
    return record;
}

std::vector<Json> normalize_gateway_attachments(std::vector<Json> attachments)
{
    std::vector<Json> records;
    records.reserve(attachments.size());
    std::uint64_t position = 0;
    for (Json& attachment : attachments) {
        if (auto record = normalize_gateway_attachment(std::move(attachment), position))
            records.push_back(std::move(*record));
        // Advances for dropped elements as well: for the list {}, 5, {} the records are named
        // "attachment-1" and "attachment-3".
        ++position;
    }
    return records;
}

bool insert_legacy_local_file(Json& target, Json const& attachment)
{
    auto const path = non_blank_member(attachment, "path");
    if (!path)
        return false;
    target["localFile"] = Json { { "path", *path } };
    return true;
}

bool insert_legacy_inline_text(Json& target, Json const& attachment)
{
    auto const content = non_blank_member(attachment, "content");
    if (!content)
        return false;
    target["inlineText"] = Json { { "text", *content } };
    return true;
}

void insert_inline_source_path(Json& target, Json const& attachment)
{
    auto const path = source_path(attachment);
    if (!path)
        return;
    // Looked up with find because operator[] would create an empty `inlineText` in a target that
    // has none.
    auto const inline_text = target.find("inlineText");
    if (inline_text == target.end() || !inline_text->is_object())
        return;
    (*inline_text)["sourcePath"] = *path;
}

} // namespace gateway_client
