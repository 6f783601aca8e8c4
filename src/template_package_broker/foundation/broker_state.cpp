/*
 * Turns package and upload records into JSON objects, and clears out records whose time has run
 * out. The clean-up works in two passes, managed packages first and prepared uploads second. Each
 * pass takes expired entries out of its registry under that registry's lock, then deletes their
 * folders with the lock released, so slow disk work does not hold up other users of the registry.
 */
#include "template_package_broker/foundation/broker_state.h"

#include "template_package_broker/foundation/work_folders.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace template_package_broker {

// The staging folder and expiry time stay out of the JSON; the package is named by its reference
// alone.
OrderedJson to_json(ManagedTemplatePackage const& package)
{
    OrderedJson json = OrderedJson::object();
    json["managedPackageRef"] = package.managed_package_ref;
    json["formatVersion"] = package.format_version;
    json["packageDigest"] = package.package_digest;
    json["dependencyManifestDigest"] = package.dependency_manifest_digest;
    json["fileCount"] = package.file_count;
    json["extractedBytes"] = package.extracted_bytes;
    return json;
}

// Leaves out the archive path and expiry time, as the package form does with its folder.
OrderedJson to_json(PreparedTemplatePackageUpload const& upload)
{
    OrderedJson json = OrderedJson::object();
    json["uploadRef"] = upload.upload_ref;
    json["fileName"] = upload.file_name;
    json["sizeBytes"] = upload.size_bytes;
    json["sha256"] = upload.sha256;
    json["packageDigest"] = upload.package_digest;
    json["dependencyManifestDigest"] = upload.dependency_manifest_digest;
    return json;
}

// A registry entry points at a folder of its own under the staging root; anything else is never deleted, so a
// corrupted entry cannot take an unrelated folder with it.
static bool is_below_staged_folder(std::filesystem::path const& folder)
{
    return std::any_of(folder.begin(), folder.end(), [](std::filesystem::path const& part) { return part == "staged"; });
}

void cleanup_expired_managed(TemplatePackageBrokerState& state, std::uint64_t now_ms)
{
    auto const expired = state.managed_packages.with_locked([now_ms](auto& packages) {
        std::vector<std::filesystem::path> folders;
        for (auto entry = packages.begin(); entry != packages.end();) {
            // The comparison is strict: with now_ms at 5000, an entry expiring at 4999 goes and
            // one expiring at 5000 stays.
            if (entry->second.expires_at_ms < now_ms) {
                folders.push_back(entry->second.staged_dir);
                entry = packages.erase(entry);
            } else {
                ++entry;
            }
        }
        return folders;
    });
    // Without a result from the package registry the uploads are not looked at either.
    if (!expired)
        return;
    for (auto const& folder : *expired) {
        if (!is_below_staged_folder(folder))
            continue;
        remove_owned_work_entry(folder);
    }

    auto const expired_uploads = state.prepared_uploads.with_locked([now_ms](auto& uploads) {
        std::vector<std::pair<std::string, std::filesystem::path>> archives;
        for (auto entry = uploads.begin(); entry != uploads.end();) {
            if (entry->second.expires_at_ms < now_ms) {
                archives.emplace_back(entry->first, entry->second.archive_path);
                entry = uploads.erase(entry);
            } else {
                ++entry;
            }
        }
        return archives;
    });
    if (!expired_uploads)
        return;
    for (auto const& [upload_ref, archive] : *expired_uploads) {
        state.publish_chunk_read_ahead.forget(upload_ref);
        // A bare file name has no parent folder to remove.
        if (!archive.has_parent_path())
            continue;
        // Removes the folder around the archive, so an upload must not share its folder with
        // anything still needed.
        remove_owned_work_entry(archive.parent_path());
    }
}

} // namespace template_package_broker
