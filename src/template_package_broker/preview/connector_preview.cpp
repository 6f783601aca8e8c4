#include "template_package_broker/preview/connector_preview.h"

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "platform/file_system.h"
#include "support/json.h"
#include "support/sha256.h"
#include "template_package_broker/broker_foundation.h"
#include "template_package_broker/template_binding.h"
#include "template_package_broker/broker_state.h"
#include "template_package_broker/connector_verification.h"
#include "template_package_broker/dependency_manifest.h"
#include "template_package_broker/digest.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/native_maintenance_guard.h"
#include "template_package_broker/package_errors.h"
#include "template_package_broker/package_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <sys/mman.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace template_package_broker::connector_preview {

namespace {

constexpr mode_t CONNECTOR_PREVIEW_FOLDER_MODE = 0700;

std::unexpected<std::string> connector_preview_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

bool is_blank_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::expected<void, std::string> connector_guards(fs::path const& template_dir)
{
    if (auto clear = ensure_no_native_maintenance(template_dir); !clear)
        return clear;
    return ensure_no_authoring_transaction(template_dir);
}

// Creates `folder` and its missing ancestors (0700 each), refusing anything there that is not a real folder.
std::expected<void, std::string> make_private_folders(fs::path const& folder)
{
    fs::path built;
    for (auto const& part : folder) {
        built /= part;
        auto info = file_system::entry_info(built);
        if (!info)
            return connector_preview_error(STAGE_FAILED);
        if (info->kind == file_system::EntryKind::Directory)
            continue;
        if (info->kind != file_system::EntryKind::Missing)
            return connector_preview_error(STAGE_FAILED);
        auto made = file_system::make_directory(built, CONNECTOR_PREVIEW_FOLDER_MODE);
        if (!made && made.error().error_number != EEXIST)
            return connector_preview_error(STAGE_FAILED);
    }
    return {};
}

// A file of the scratch tree: created new (nothing may stand there, a link included) and written, not flushed.
// The tree lives only while the connector is checked or configured and is removed right after, so a flush would
// only make the disk write 100 MiB that nobody reads back after a crash.
std::expected<void, std::string> write_scratch_file(fs::path const& path, std::string_view bytes)
{
    auto file = file_system::create_new(path, import_transaction::IMPORT_FILE_MODE);
    if (!file || !file_system::write_all(*file, bytes))
        return connector_preview_error(STAGE_FAILED);
    return {};
}

// read_regular's checks, reading straight into a buffer sized from the open file: the package can be 150 MiB and
// the snapshot reads it twice per request, so growing a string chunk by chunk would copy it several times over.
struct ConnectorFileBytes {
    std::string bytes;
    std::string digest; // "sha256:" + hex, hashed while the bytes were still in the cache
};

// The reads go in pieces that stay in the cache until they are hashed.
constexpr std::size_t CONNECTOR_READ_PIECE = 1u << 20;
constexpr std::uintptr_t HUGE_PAGE_BYTES = 2u << 20;

// NB: The snapshot must own a real copy of the package (an edit during the verification has to be noticed), and a
// fresh buffer of 100 MiB costs one page fault per page on first touch, which was most of the capture. Huge pages
// where the kernel has them, and the whole buffer faulted in by one call, leave the read and the hash. Both are
// hints: a kernel that refuses them only brings the faults back one by one.
void prefault_large_buffer(char* data, std::size_t size)
{
    if (size < 4 * HUGE_PAGE_BYTES)
        return;
    auto const begin = reinterpret_cast<std::uintptr_t>(data);
    auto const end = begin + size;
    auto const inner = [&](std::uintptr_t unit) {
        auto const first = (begin + unit - 1) & ~(unit - 1);
        auto const last = end & ~(unit - 1);
        return std::pair { reinterpret_cast<void*>(first), last > first ? last - first : 0 };
    };
    if (auto const [at, length] = inner(HUGE_PAGE_BYTES); length > 0)
        (void)::madvise(at, length, MADV_HUGEPAGE);
    auto const page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    if (auto const [at, length] = inner(static_cast<std::uintptr_t>(page)); length > 0)
        (void)::madvise(at, length, MADV_POPULATE_WRITE);
}

std::expected<ConnectorFileBytes, std::string> read_connector_file(fs::path const& path, std::uint64_t cap)
{
    sha256::Sha256 hash;
    auto file = import_transaction::open_regular_file(path, cap, import_transaction::Writable::No);
    if (!file)
        return std::unexpected(std::move(file.error()));
    auto const info = file_system::handle_info(*file);
    std::size_t const hint = info ? static_cast<std::size_t>(std::min(info->size, cap)) : 0;
    // NB: Grown without zero-filling (each byte is read into before it counts); one byte more than the file, so
    // its end is a read of 0 bytes.
    std::string content;
    auto const grow = [&content](std::size_t size) { content.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
    grow(hint + 1);
    prefault_large_buffer(content.data(), content.size());
    std::size_t used = 0;
    for (;;) {
        if (used == content.size())
            grow(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, content.size() * 2 + 65'536)));
        auto const piece = std::min(CONNECTOR_READ_PIECE, content.size() - used);
        auto got = file_system::read_some(*file, std::span(content.data() + used, piece));
        if (!got)
            return connector_preview_error(IMPORT_RECOVERY_REQUIRED);
        if (*got == 0)
            break;
        hash.update(std::string_view(content.data() + used, *got));
        used += *got;
        if (used > cap)
            return connector_preview_error(FILE_TOO_LARGE);
    }
    content.resize(used);
    return ConnectorFileBytes { std::move(content), "sha256:" + hash.finish_hex() };
}

} // namespace

bool is_connector_dependency_id(std::string_view id)
{
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::expected<std::optional<std::string>, std::string> optional_regular(fs::path const& path, std::uint64_t cap)
{
    auto info = file_system::entry_info(path);
    if (info && info->kind == file_system::EntryKind::Missing)
        return std::optional<std::string>();
    auto bytes = import_transaction::read_regular(path, cap);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::optional<Snapshot>, std::string> capture(fs::path const& template_dir, std::string const& dependency_id)
{
    if (!is_connector_dependency_id(dependency_id) || !template_dir.has_parent_path()
        || template_dir.parent_path() == template_dir)
        return connector_preview_error(PATH_INVALID);
    if (auto ok = import_transaction::require_directory(template_dir.parent_path()); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = import_transaction::require_directory(template_dir); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto clear = connector_guards(template_dir); !clear)
        return std::unexpected(std::move(clear.error()));

    auto raw_manifest = import_transaction::read_regular(template_dir / "template-dependencies.json", MAX_DEPENDENCY_MANIFEST_BYTES);
    if (!raw_manifest)
        return std::unexpected(std::move(raw_manifest.error()));
    auto const manifest = read_dependency_manifest(*raw_manifest);
    if (!manifest || manifest->schema_version != 1)
        return connector_preview_error(MANIFEST_INVALID);
    std::set<std::string, std::less<>> seen;
    for (auto const& entry : manifest->dependencies) {
        if (!seen.insert(entry.id).second || !valid_dependency_id(entry.id, entry.kind) || is_blank_text(entry.display_name))
            return connector_preview_error(MANIFEST_INVALID);
    }
    auto const found = std::find_if(manifest->dependencies.begin(), manifest->dependencies.end(),
        [&](auto const& entry) { return entry.id == dependency_id; });
    if (found == manifest->dependencies.end())
        return connector_preview_error(REF_INVALID);
    if (found->kind != "connector")
        return std::optional<Snapshot>();
    auto const position = static_cast<std::size_t>(found - manifest->dependencies.begin());

    auto instance = optional_regular(template_dir / "template-instance.json", MAX_INSTANCE_DESCRIPTOR_BYTES);
    if (!instance)
        return std::unexpected(std::move(instance.error()));
    if (*instance) {
        if (auto id = native_instance_id(template_dir); !id)
            return std::unexpected(std::move(id.error()));
    }
    auto const dependencies_dir = template_dir / "dependencies";
    auto const own_dir = dependencies_dir / dependency_id;
    if (auto ok = import_transaction::require_directory(dependencies_dir); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = import_transaction::require_directory(own_dir); !ok)
        return std::unexpected(std::move(ok.error()));

    Snapshot snapshot;
    std::map<std::string, std::string> digests;
    auto const key_of = [&](std::string_view name) { return "dependencies/" + dependency_id + "/" + std::string(name); };
    for (auto const& [name, cap] : { std::pair { "package.kelvo-connector", MAX_CONNECTOR_PACKAGE_BYTES },
             std::pair { "config.snapshot.json", MAX_CONNECTOR_SIDE_FILE_BYTES } }) {
        auto read = read_connector_file(own_dir / name, cap);
        if (!read)
            return std::unexpected(std::move(read.error()));
        digests.emplace(key_of(name), std::move(read->digest));
        snapshot.contents.emplace(key_of(name), std::move(read->bytes));
    }
    auto metadata = optional_regular(own_dir / "resource.metadata.json", MAX_CONNECTOR_SIDE_FILE_BYTES);
    if (!metadata)
        return std::unexpected(std::move(metadata.error()));
    if (*metadata)
        snapshot.contents.emplace(key_of("resource.metadata.json"), std::move(**metadata));

    // NB: std::map keeps its keys in byte order, which is the order the records and the digest want.
    Json listed = Json::array();
    for (auto const& [path, bytes] : snapshot.contents) {
        auto const known = digests.find(path);
        snapshot.files.push_back({ path, known != digests.end() ? known->second : sha256_digest(bytes), bytes.size() });
        listed.push_back(Json { { "path", path }, { "sha256", snapshot.files.back().sha256 }, { "size", bytes.size() } });
    }
    Json const document { { "files", listed },
        { "instance", *instance ? Json(sha256_digest(**instance)) : Json(nullptr) },
        { "manifest", sha256_digest(*raw_manifest) } };
    snapshot.digest = sha256_digest(document.dump());

    auto const generic = Json::parse(*raw_manifest, nullptr, false);
    if (generic.is_discarded())
        return connector_preview_error(MANIFEST_INVALID);
    Json element = nullptr;
    if (generic.is_object() && generic.contains("dependencies") && generic["dependencies"].is_array()
        && position < generic["dependencies"].size())
        element = generic["dependencies"][position];
    snapshot.dependency_manifest = Json { { "dependencies", Json::array({ element }) }, { "schema_version", 1 } }.dump();

    if (auto clear = connector_guards(template_dir); !clear)
        return std::unexpected(std::move(clear.error()));
    return std::optional<Snapshot>(std::move(snapshot));
}

std::expected<void, std::string> materialize(Snapshot const& snapshot, fs::path const& folder)
{
    if (auto made = make_private_folders(folder); !made)
        return made;
    for (auto const& [key, bytes] : snapshot.contents) {
        if (!fs::path(key).has_parent_path())
            return connector_preview_error(PATH_INVALID);
        auto const target = folder / fs::path(key);
        if (auto made = make_private_folders(target.parent_path()); !made)
            return made;
        if (auto written = write_scratch_file(target, bytes); !written)
            return written;
    }
    return write_scratch_file(folder / "template-dependencies.json", snapshot.dependency_manifest);
}

std::expected<void, std::string> verify(Snapshot const& snapshot, fs::path const& work_folder, ConnectorVerifier const& verifier)
{
    auto const scratch = work_folder / opaque_ref("connector-preview");
    auto result = materialize(snapshot, scratch);
    if (result) {
        PackageFileMap proofs;
        for (auto const& file : snapshot.files)
            proofs.emplace(file.path, TemplatePackageFile { file.path, file.size, file.sha256 });
        SkillVerifier const no_skills = [](fs::path const&, std::string const&, std::string const&,
                                            std::vector<std::string> const&) -> std::expected<void, std::string> {
            return connector_preview_error(MANIFEST_INVALID);
        };
        result = validate_dependency_manifest_with_proofs(
            snapshot.dependency_manifest, proofs, scratch, verifier, no_skills, nullptr);
    }
    (void)file_system::remove_tree(scratch);
    return result;
}

std::expected<std::optional<SharedSnapshot>, std::string> snapshot(SnapshotRequest const& request)
{
    auto const now = [&] { return request.clock ? request.clock() : now_ms(); };
    if (auto same = request.identity_check(); !same)
        return std::unexpected(std::move(same.error()));
    auto first = capture(request.template_dir, request.dependency_id);
    if (!first)
        return std::unexpected(std::move(first.error()));
    if (!*first)
        return std::optional<SharedSnapshot>();
    if (request.expected_digest && *request.expected_digest != (*first)->digest)
        return connector_preview_error(PREVIEW_CHANGED);

    CacheKey const key { request.identity, request.template_dir.string(), request.dependency_id };
    auto const cached = request.cache.with_locked(
        [&](Cache& cache) { return cache.reusable(key, (*first)->digest, now()); });
    if (!cached)
        return connector_preview_error(REF_INVALID);
    SharedSnapshot shared = *cached;
    if (!shared) {
        if (auto verified = verify(**first, request.work_folder, request.verifier); !verified)
            return std::unexpected(std::move(verified.error()));
        shared = std::make_shared<Snapshot const>(std::move(**first));
    }
    first->reset();

    auto second = capture(request.template_dir, request.dependency_id);
    if (!second)
        return std::unexpected(std::move(second.error()));
    if (!*second || (*second)->digest != shared->digest)
        return connector_preview_error(PREVIEW_CHANGED);
    second->reset();
    if (auto same = request.identity_check(); !same)
        return std::unexpected(std::move(same.error()));
    auto const stored = request.cache.with_locked([&](Cache& cache) {
        cache.insert(key, shared, now());
        return true;
    });
    if (!stored)
        return connector_preview_error(REF_INVALID);
    return std::optional<SharedSnapshot>(std::move(shared));
}

ConfigurationSource::ConfigurationSource(
    fs::path root, fs::path template_dir, std::string dependency_id, std::string digest)
    : m_root(std::move(root))
    , m_template_dir(std::move(template_dir))
    , m_dependency_id(std::move(dependency_id))
    , m_digest(std::move(digest))
{
}

ConfigurationSource::ConfigurationSource(ConfigurationSource&& other) noexcept
    : m_root(std::exchange(other.m_root, {}))
    , m_template_dir(std::move(other.m_template_dir))
    , m_dependency_id(std::move(other.m_dependency_id))
    , m_digest(std::move(other.m_digest))
{
}

ConfigurationSource::~ConfigurationSource()
{
    if (!m_root.empty())
        (void)file_system::remove_tree(m_root);
}

std::expected<void, std::string> ConfigurationSource::assert_current() const
{
    auto const now = capture(m_template_dir, m_dependency_id);
    if (!now)
        return std::unexpected(now.error());
    if (!*now)
        return connector_preview_error(REF_INVALID);
    if ((*now)->digest != m_digest)
        return connector_preview_error(INSTALL_CONFLICT);
    return {};
}

std::expected<ConfigurationSource, std::string> prepare_configuration(SnapshotRequest const& request)
{
    if (auto id = native_instance_id(request.template_dir); !id)
        return std::unexpected(std::move(id.error()));
    auto unexpected_free = request;
    unexpected_free.expected_digest.reset();
    auto shared = snapshot(unexpected_free);
    if (!shared)
        return std::unexpected(std::move(shared.error()));
    if (!*shared)
        return connector_preview_error(MANIFEST_INVALID);
    ConfigurationSource source(request.work_folder / opaque_ref("connector-configuration"), request.template_dir,
        request.dependency_id, (**shared)->digest);
    if (auto written = materialize(***shared, source.root()); !written)
        return std::unexpected(std::move(written.error()));
    if (auto current = source.assert_current(); !current)
        return std::unexpected(std::move(current.error()));
    if (auto same = request.identity_check(); !same)
        return std::unexpected(std::move(same.error()));
    return source;
}

IdentityCheck identity_and_root_check(mcp_editable_config::TemplateMaintenanceIdentity identity, fs::path root)
{
    return [identity = std::move(identity), root = std::move(root)]() {
        return check_template_binding(identity, root, IDENTITY_CHANGED);
    };
}

std::expected<fs::path, std::string> work_folder()
{
    auto const home = broker_app_home_dir();
    if (!home)
        return connector_preview_error(STAGE_FAILED);
    return *home / "template-package-broker" / "connector-preview";
}

std::expected<std::optional<preview::Preview>, std::string> try_preview(shell::AppHandle& app,
    TemplatePackageBrokerState& broker, std::string const& template_id, std::string const& dependency_id,
    std::optional<std::string> const& package_digest, std::optional<std::string> const& path,
    std::optional<std::string> const& entry, std::optional<std::uint64_t> offset)
{
    if (!package_path::valid_template_directory_id(template_id))
        return connector_preview_error(PATH_INVALID);
    auto const bound = current_template_binding();
    if (!bound)
        return std::unexpected(bound.error());
    auto work = work_folder();
    if (!work)
        return std::unexpected(std::move(work.error()));
    auto const check = identity_and_root_check(bound->identity, bound->root);
    SnapshotRequest const request { .cache = broker.connector_preview_cache,
        .template_dir = bound->root / template_id,
        .dependency_id = dependency_id,
        .identity = bound->identity,
        .expected_digest = package_digest,
        .work_folder = *work,
        .verifier = [&app](fs::path const& package, std::string const& digest) {
            return verify_native_connector(app, package, digest);
        },
        .identity_check = check,
        .clock = {} };
    auto shared = snapshot(request);
    if (!shared)
        return std::unexpected(std::move(shared.error()));
    if (!*shared)
        return std::optional<preview::Preview>();
    auto const& held = ***shared;
    std::vector<TemplatePackageFile> files;
    for (auto const& file : held.files)
        files.push_back({ file.path, file.size, file.sha256 });
    auto shown = preview::preview_files(files, held.digest, dependency_id, path, entry, offset.value_or(0),
        [&held](TemplatePackageFile const& file) -> std::expected<std::string, std::string> {
            auto const found = held.contents.find(file.path);
            if (found == held.contents.end())
                return connector_preview_error(REF_INVALID);
            return found->second;
        });
    if (!shown)
        return std::unexpected(std::move(shown.error()));
    if (auto same = check(); !same)
        return std::unexpected(std::move(same.error()));
    return std::optional<preview::Preview>(std::move(*shown));
}

} // namespace template_package_broker::connector_preview
