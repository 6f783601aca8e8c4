// The one gate every v2 template package passes before anything of it is used: the archive file, its ZIP
// structure, manifest.json, every file's path, size and digest, the package digest and the dependency manifest
// are checked, and every entry is extracted into a staging folder the caller names (fresh, not yet existing).
// Success means the staged tree is exactly the tree the manifest describes. After a failure once extraction has
// begun the staging folder is removed again; an earlier failure leaves nothing. Legacy packages are reported as
// "template.package.legacy_v1" for the caller to import another way.
// Synchronous on the caller's blocking worker, honouring its cancellation scope; no locks; two verifications may
// run at once into different staging folders. The files of a larger package are written by a few threads of the
// verification's own (package/extraction_workers.h) while the caller's thread checks the entries and makes their
// folders in order, so the outcome, and which failure is reported, are those of one entry after another. Nothing is logged.
#pragma once

#include "file_system/held_folder.h"
#include "support/json.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/package/extraction_workers.h"
#include "template_package_broker/package/package_limits.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace template_package_broker {

struct VerifiedPackage {
    std::string package_digest;
    std::string dependency_manifest_digest;
    std::uint64_t file_count = 0;      // files the manifest lists (manifest.json is not listed)
    std::uint64_t extracted_bytes = 0; // all regular files extracted, manifest.json included
    PackageFileMap files;              // every listed file as extracted: its path, size and digest were checked
};

// How the extracted tree reaches the disk.
enum class ExtractedTreeFlush {
    Whole,   // flushed, every folder and file, before verification returns
    Started, // each file's writeback starts once it is written; the caller flushes the tree before relying on it
    Scratch, // never flushed: the caller removes the tree as soon as it has looked at it
};

struct ExtractionOptions {
    ExtractedTreeFlush flush = ExtractedTreeFlush::Whole;
    // Threads that write the files; 1 writes every file on the caller's thread.
    unsigned workers = foundation::package_worker_threads();
    // A package of fewer files, which also declare fewer bytes in all, is extracted on the caller's thread.
    std::size_t parallel_from_files = 64;
    std::uint64_t parallel_from_bytes = 4 * 1024 * 1024;
};

[[nodiscard]] OrderedJson verified_package_json(VerifiedPackage const& verified);

[[nodiscard]] std::expected<VerifiedPackage, std::string> verify_and_extract(std::filesystem::path const& archive,
    std::filesystem::path const& staging, package::limits::PackageLimits const& limits,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier,
    ExtractionOptions const& options = {});
// The same into the new folder `staging` of the held folder `parent`: the tree is made, checked and (on a
// failure) removed through the held folder, and its checks that walk paths, the Gateway's included, start from
// the staging folder's own descriptor (HeldFolder::anchored_path), so nothing swapped in on the way redirects them.
[[nodiscard]] std::expected<VerifiedPackage, std::string> verify_and_extract(std::filesystem::path const& archive,
    file_system::HeldFolder const& parent, std::string const& staging, package::limits::PackageLimits const& limits,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier,
    ExtractionOptions const& options = {});

} // namespace template_package_broker
