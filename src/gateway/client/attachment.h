// Turns the loosely shaped attachment objects of the interface (current and legacy shapes) into the one canonical
// record the Gateway reads. Pure; safe on any thread; nothing here fails: what cannot be used is left out.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace gateway_client {

// A `GatewayAttachment` is a Json object with exactly these keys: `id` (optional), `name`, `kind` ("text", "file",
// "path", "image", "parsed" or "directory"), `mimeType` (optional), `sizeBytes` (optional), `source`, and at most one
// payload key among `imageRef`, `parsedRef`, `localFile`, `inlineText` and `contentRef`.

// The canonical record of one attachment, or nothing when `attachment` is not a JSON object. `position` is the
// zero-based place in the interface's list; it names an attachment that has no name ("attachment-" + position + 1).
[[nodiscard]] std::optional<Json> normalize_gateway_attachment(Json attachment, std::uint64_t position);

// Normalises every element with its position in `attachments` and keeps the records that exist, in order. Dropped
// elements still count for the positions of the later ones.
[[nodiscard]] std::vector<Json> normalize_gateway_attachments(std::vector<Json> attachments);

// Writes `localFile` {path: the trimmed interface `path`} when that `path` is a non-blank string; answers whether it
// wrote.
bool insert_legacy_local_file(Json& target, Json const& attachment);

// Writes `inlineText` {text: the trimmed interface `content`} when that `content` is a non-blank string; answers
// whether it wrote.
bool insert_legacy_inline_text(Json& target, Json const& attachment);

// Writes the attachment's source path as `sourcePath` into the target's `inlineText` when both exist.
void insert_inline_source_path(Json& target, Json const& attachment);

} // namespace gateway_client
