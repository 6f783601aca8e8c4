// Publishing in the v2 form: a template's package built once into a private operation folder
// (<broker folder>/publish/<upload ref>/template-package-v2.zip), held for 30 minutes under an opaque "publish"
// reference in the broker state, and read back chunk by chunk for the upload. The build and its hashing run on
// the caller's thread, a chunk's read on the caller's or a read-ahead worker; the prepared-upload map's lock is
// held only for one look-up or insertion.
#pragma once

#include "core/bridge/command_binding.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/publishing/hashed_read.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::uint64_t MAX_PUBLISH_ARCHIVE_BYTES = 104'857'600;
inline constexpr std::uint64_t MAX_PUBLISH_CHUNK_BYTES = 8'388'608;

// True for a regular "template-dependencies.json" of schema 1 (at most 1 MiB), false without one;
// "template.package.manifest_invalid" for one that cannot be read or parsed, is too large or of another schema.
[[nodiscard]] std::expected<bool, std::string> has_publishable_v2_manifest(std::filesystem::path const& template_dir);

// What a preparation needs from outside; tests put their own in.
struct PublishPorts {
    ConnectorVerifier connector_verifier;
    SkillVerifier skill_verifier;
    std::function<std::uint64_t()> now_ms;
    std::filesystem::path broker_folder; // empty: no home folder
    std::optional<std::string> app_version;
};

// The prepared upload, or none when the template has no dependency manifest. Errors (the first one):
// "template.package.path_invalid", the template root's, "template.package.authoring_recovery_required",
// "template.package.ref_invalid", "template.package.manifest_invalid", "template.package.stage_failed", the
// builder's, "template.package.compressed_size_exceeded", the hasher's. A failed build leaves no operation folder.
[[nodiscard]] std::expected<std::optional<PreparedTemplatePackageUpload>, std::string> prepare_publish_v2(
    PublishPorts const& ports, TemplatePackageBrokerState& broker, std::string_view source_template_id);

// `length` bytes at `offset` of a prepared package, with their SHA-256, read ahead of the request when the
// range follows the one asked before (see ChunkReadAhead). "template.package.ref_invalid" (length outside
// 1..8 MiB, a blank or unknown reference, a range past the end, a failed read), "template.package.ref_expired",
// "template.package.stage_failed" (lock poisoned). `now_ms` is the clock (0: before 1970, no expiry test).
[[nodiscard]] std::expected<HashedChunk, std::string> read_prepared_publish_chunk(TemplatePackageBrokerState& broker,
    std::string_view upload_ref, std::uint64_t offset, std::uint64_t length, std::uint64_t now_ms);

// template_package_broker_prepare_publish_v2.
[[nodiscard]] CommandBindings publish_command_bindings();

} // namespace template_package_broker
