#include "template_package_broker/package/package_files.h"

#include "support/sha256.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/foundation/regular_file_reads.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace template_package_broker {

namespace {

struct ImportRecordCap {
    std::string_view path;
    std::uint64_t cap;
};

constexpr std::array<ImportRecordCap, 3> IMPORT_RECORD_CAPS { {
    { "template-import-source.json", 65'536 },
    { "template-import-receipt.json", 65'536 },
    { ".template-import-baseline.json", 1'906'065'408 },
} };

std::expected<TemplatePackageFile, std::string> collected_file_record(
    std::filesystem::path const& path, std::string package_path)
{
    sha256::Sha256 hash;
    auto const read = stream_regular_no_follow(path, MAX_COLLECTED_FILE_BYTES, [&](std::string_view piece) {
        hash.update(piece);
    });
    if (!read) {
        switch (read.error()) {
        case RegularReadError::Failed: return std::unexpected(std::string(STAGE_FAILED));
        case RegularReadError::NotRegular: return std::unexpected(std::string(NON_REGULAR_FILE));
        case RegularReadError::TooLarge: return std::unexpected(std::string(FILE_TOO_LARGE));
        case RegularReadError::Cancelled: return std::unexpected(std::string(CANCELLED));
        }
    }
    return TemplatePackageFile {
        .path = std::move(package_path), .size = *read, .sha256 = std::string(DIGEST_PREFIX) + hash.finish_hex()
    };
}

} // namespace

std::expected<void, std::string> collect_package_files_inner(std::filesystem::path const& root,
    std::filesystem::path const& dir, std::vector<TemplatePackageFile>& files, ImportRecordHashing hashing)
{
    auto checked = foundation::execution_cancel::check();
    if (!checked)
        return checked;
    std::error_code error;
    std::filesystem::directory_iterator listing(dir, error);
    if (error)
        return std::unexpected(std::string(STAGE_FAILED));
    for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
        if (error)
            return std::unexpected(std::string(STAGE_FAILED));
        checked = foundation::execution_cancel::check();
        if (!checked)
            return checked;
        auto const& path = listing->path();
        // NB: The entry's own kind as the listing gave it, not looked up again.
        auto const status = listing->symlink_status(error);
        if (error)
            return std::unexpected(std::string(STAGE_FAILED));
        if (std::filesystem::is_symlink(status))
            return std::unexpected(std::string(SYMLINK_FORBIDDEN));
        auto package_path = package::package_path::relative_package_path(root, path);
        if (!package_path)
            return std::unexpected(package_path.error());
        if (std::filesystem::is_directory(status)) {
            auto walked = collect_package_files_inner(root, path, files, hashing);
            if (!walked)
                return walked;
            continue;
        }
        if (!std::filesystem::is_regular_file(status))
            return std::unexpected(std::string(NON_REGULAR_FILE));
        bool const at_root = package_path->find('/') == std::string::npos;
        if (at_root && *package_path == PACKAGE_MANIFEST_NAME)
            continue;
        if (at_root && hashing == ImportRecordHashing::Bounded) {
            auto const record = std::find_if(IMPORT_RECORD_CAPS.begin(), IMPORT_RECORD_CAPS.end(),
                [&](auto const& candidate) { return candidate.path == *package_path; });
            if (record != IMPORT_RECORD_CAPS.end()) {
                auto hashed = hash_regular(path, record->cap);
                if (!hashed)
                    return std::unexpected(hashed.error());
                files.push_back({ .path = std::move(*package_path), .size = hashed->bytes, .sha256 = hashed->digest });
                continue;
            }
        }
        auto file = collected_file_record(path, std::move(*package_path));
        if (!file)
            return std::unexpected(file.error());
        files.push_back(std::move(*file));
    }
    return {};
}

} // namespace template_package_broker
