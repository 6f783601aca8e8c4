// The reader of a legacy template's front matter: the block of "key: value" lines between "---" lines at the top
// of its markdown instruction file, in the small subset of YAML such blocks use (one level of keys; plain,
// single-quoted, double-quoted and block scalars; one list of attachment records), and the scan of the markdown
// body that tells whether it carries instructions. What lies outside the subset is ignored or refused; a refusal
// is "template.package.manifest_invalid". Works on text in memory; pure; any thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace template_package_broker::legacy_import {

// Key to its lines: first the raw inline value after the colon, then the key's continuation lines verbatim. A key
// given twice keeps its last occurrence.
using FrontMatterMap = std::map<std::string, std::vector<std::string>, std::less<>>;

struct FrontMatterDocument {
    FrontMatterMap entries {};
    std::string body {};
};

// One attachment item of the `attachments` list: key to text.
using AttachmentRecord = std::map<std::string, std::string>;

// The key (1 or more ASCII letters, digits or "_", not starting with a digit) before the line's first colon and the
// raw value after it, both trimmed of white space; nothing for any other line.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> key_value(std::string_view line);

// The text a raw scalar stands for: the empty text for an empty value, a single-quoted value's inside as it is, a
// double-quoted value as a JSON string; nothing for a null or boolean word, a number, a flow collection, an anchor
// or alias, or a double-quoted value that is not a JSON string.
[[nodiscard]] std::optional<std::string> scalar(std::string_view raw);

// A key's value: a block scalar for the indicators ">", "|" and "|-", else the scalar of the inline value.
[[nodiscard]] std::optional<std::string> field(FrontMatterMap const& entries, std::string_view key);

// The front matter and the body of a document (leading byte-order marks dropped, CRLF read as LF). Refused when
// the document does not begin with a "---" line or has no closing "---" line.
[[nodiscard]] std::expected<FrontMatterDocument, std::string> read_front_matter(std::string_view text);

// The records of the `attachments` block list, in order; empty without the key or for an inline "[]". Refused for
// any other inline value (flow lists are not read), a record line before the first "- " item, or an item line
// that is not "key: value".
[[nodiscard]] std::expected<std::vector<AttachmentRecord>, std::string> read_attachments(FrontMatterMap const& entries);

// True when a non-blank line of the body sits under a heading that names an instruction section (process, flow,
// steps, output, or their Chinese words) and not an input section; text before any heading never counts.
[[nodiscard]] bool body_has_instructions(std::string_view body);

} // namespace template_package_broker::legacy_import
