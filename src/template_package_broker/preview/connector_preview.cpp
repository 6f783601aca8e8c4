/*
 * Turns one connector dependency of a template folder into a verified in-memory snapshot, then
 * serves it as a preview or writes it out for configuration. snapshot() is the centre: it captures
 * the files, looks for the same digest in the cache, verifies on a miss, captures again to
 * compare, and only then stores and returns the result. try_preview and prepare_configuration
 * build on it and repeat the identity check after their own work. Errors travel as strings in
 * std::expected, while an empty optional means that the dependency is not a connector.
 */
#include "template_package_broker/preview/connector_preview.h"

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "support/ascii.h"
#include "support/json.h"
#include "support/strict_json.h"
#include "template_package_broker/connectors/connector_verification.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/template_binding.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/maintenance/native_maintenance_guard.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/preview/connector_file_reads.h"
#include "template_package_broker/preview/connector_scratch.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace template_package_broker::preview::connector_preview {

namespace {

std::unexpected<std::string> connector_preview_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// An empty text counts as blank too, since all_of holds for no characters. The range from tab to
// carriage return (9 to 13) takes in the line breaks.
bool is_blank_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// capture_with runs this before its first read and again after its last, so maintenance or an
// authoring transaction seen at either end refuses the capture.
std::expected<void, std::string> connector_guards(fs::path const& template_dir)
{
    if (auto clear = ensure_no_native_maintenance(template_dir); !clear)
        return clear;
    return ensure_no_authoring_transaction(template_dir);
}

} // namespace

bool is_connector_dependency_id(std::string_view id)
{
    // The id becomes a folder name below "dependencies", so neither a separator nor a dot may
    // pass: "../x" fails at its first character.
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return ascii::is_alnum(c) || c == '_' || c == '-';
    });
}

std::expected<std::optional<std::string>, std::string> optional_regular(fs::path const& path, std::uint64_t cap)
{
    auto info = file_system::entry_info(path);
    // Only a definite Missing counts as absent. When the lookup itself fails, the read is still
    // tried and its error is what the caller gets, so a failure does not pass for a missing file.
    if (info && info->kind == file_system::EntryKind::Missing)
        return std::optional<std::string>();
    auto bytes = import_transaction::read_regular(path, cap);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

namespace {

// Views into the earlier snapshot's own strings, valid only while that snapshot lives unchanged.
struct HeldFile {
    std::string_view bytes;
    std::string_view digest;
};

// What `earlier` kept of the file under `key`; nothing without an earlier snapshot or when it lacks the file.
std::optional<HeldFile> held_file(Snapshot const* earlier, std::string const& key)
{
    if (!earlier)
        return std::nullopt;
    auto const bytes = earlier->contents.find(key);
    auto const record = std::find_if(
        earlier->files.begin(), earlier->files.end(), [&](auto const& file) { return file.path == key; });
    // Bytes without a record, or a record without bytes, count as not held; the caller then reads
    // and hashes the file in full.
    if (bytes == earlier->contents.end() || record == earlier->files.end())
        return std::nullopt;
    return HeldFile { bytes->second, record->sha256 };
}

// A scratch copy for a capture that will be verified, begun in `work_folder` once the capture has reached the
// connector's files (a dependency that is no connector, or a capture failing before, makes none); the package is
// written into it while it is read.
struct ScratchWanted {
    fs::path const& work_folder;
    // The caller's own optional, filled during the capture; snapshot() looks at it afterwards to
    // choose between verify_copy and verify.
    std::optional<ScratchCopy>& copy;
};

// How a capture takes the connector's package and configuration snapshot.
struct CaptureOptions {
    Snapshot const* earlier = nullptr; // compared with the bytes this one kept, not kept again
    // Null makes no scratch copy. The callers here set at most one of the two pointers.
    ScratchWanted const* scratch = nullptr;
};

// The connector's own file `name` for a capture: its record, and its bytes kept in `snapshot`.
std::expected<void, std::string> take_connector_file(fs::path const& own_dir, std::string_view name, std::string key,
    std::uint64_t cap, CaptureOptions const& options, std::map<std::string, import_baseline::BaselineFile>& records,
    Snapshot& snapshot)
{
    auto const path = own_dir / std::string(name);
    // The snapshot digest needs only this file's path, hash and size, so a record from the
    // comparison gives the same digest as a full read, and no bytes have to be kept.
    if (auto const held = held_file(options.earlier, key)) {
        auto compared = compare_connector_file(path, cap, held->bytes, held->digest);
        if (!compared)
            return std::unexpected(std::move(compared.error()));
        records.emplace(key, import_baseline::BaselineFile { key, std::move(compared->digest), compared->size });
        return {};
    }
    ScratchCopy* scratch = nullptr;
    // The copy takes only the file whose key it names as its package; other files are read with no
    // copy.
    if (options.scratch && options.scratch->copy && options.scratch->copy->package_key() == key)
        scratch = &*options.scratch->copy;
    auto read = read_connector_file(path, cap, scratch ? &scratch->package_file() : nullptr);
    if (!read)
        return std::unexpected(std::move(read.error()));
    // A failed write leaves `copied` false although the read succeeded. The copy is then not told
    // that its package is written, and the capture itself goes on.
    if (scratch && read->copied)
        scratch->package_written();
    // The size is taken and the key copied here, before the step below moves the bytes and the key
    // away.
    records.emplace(key, import_baseline::BaselineFile { key, std::move(read->digest), read->bytes.size() });
    // A comparing capture that had to read a file the earlier snapshot lacked drops the bytes
    // after hashing, as its result serves for the digest.
    if (!options.earlier)
        snapshot.contents.emplace(std::move(key), std::move(read->bytes));
    return {};
}

// capture's steps. With an earlier snapshot, the connector's package and configuration snapshot are compared with
// the bytes it holds instead of kept: the result has the records and the digest capture would give, not those two
// contents.
std::expected<std::optional<Snapshot>, std::string> capture_with(
    fs::path const& template_dir, std::string const& dependency_id, CaptureOptions const& options)
{
    // A path needs a parent other than itself: "/" is its own parent and a bare "x" has none, so
    // both are refused before the disk is touched.
    if (!is_connector_dependency_id(dependency_id) || !template_dir.has_parent_path()
        || template_dir.parent_path() == template_dir)
        return connector_preview_error(PATH_INVALID);
    if (auto ok = import_transaction::require_directory(template_dir.parent_path()); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = import_transaction::require_directory(template_dir); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto clear = connector_guards(template_dir); !clear)
        return std::unexpected(std::move(clear.error()));

    // The raw text is kept because the digest is taken over these exact bytes: a change of spacing
    // alone gives another digest.
    auto raw_manifest = import_transaction::read_regular(template_dir / "template-dependencies.json", MAX_DEPENDENCY_MANIFEST_BYTES);
    if (!raw_manifest)
        return std::unexpected(std::move(raw_manifest.error()));
    auto const manifest = read_dependency_manifest(*raw_manifest);
    if (!manifest || manifest->schema_version != 1)
        return connector_preview_error(MANIFEST_INVALID);
    // One invalid entry or repeated id anywhere in the manifest refuses the capture, even when the
    // wanted dependency itself is fine.
    std::set<std::string, std::less<>> seen;
    for (auto const& entry : manifest->dependencies) {
        if (!seen.insert(entry.id).second || !valid_dependency_id(entry.id, entry.kind) || is_blank_text(entry.display_name))
            return connector_preview_error(MANIFEST_INVALID);
    }
    auto const found = std::find_if(manifest->dependencies.begin(), manifest->dependencies.end(),
        [&](auto const& entry) { return entry.id == dependency_id; });
    if (found == manifest->dependencies.end())
        return connector_preview_error(REF_INVALID);
    // A listed dependency of another kind is a normal empty result, given before its folder is
    // looked at or a scratch copy begun.
    if (found->kind != "connector")
        return std::optional<Snapshot>();
    // The place in the typed list, used below to pick the same entry out of the generic parse of
    // the same text.
    auto const position = static_cast<std::size_t>(found - manifest->dependencies.begin());

    auto instance = optional_regular(template_dir / "template-instance.json", MAX_INSTANCE_DESCRIPTOR_BYTES);
    if (!instance)
        return std::unexpected(std::move(instance.error()));
    // The descriptor may be absent, but once the file is there native_instance_id must succeed as
    // well.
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

    // This has to come before the loop, which writes the package while reading it. When begin
    // gives nothing the capture goes on without a copy, and snapshot() uses verify instead.
    if (auto made = options.scratch ? ScratchCopy::begin(options.scratch->work_folder, dependency_id) : std::nullopt)
        options.scratch->copy.emplace(std::move(*made));
    Snapshot snapshot;
    std::map<std::string, import_baseline::BaselineFile> records;
    auto const key_of = [&](std::string_view name) { return "dependencies/" + dependency_id + "/" + std::string(name); };
    // Both files are required, unlike the metadata below: an error on either, a missing file
    // included, ends the capture.
    for (auto const& [name, cap] : { std::pair { "package.kelvo-connector", MAX_CONNECTOR_PACKAGE_BYTES },
             std::pair { "config.snapshot.json", MAX_CONNECTOR_SIDE_FILE_BYTES } }) {
        if (auto taken = take_connector_file(own_dir, name, key_of(name), cap, options, records, snapshot); !taken)
            return std::unexpected(std::move(taken.error()));
    }
    auto metadata = optional_regular(own_dir / "resource.metadata.json", MAX_CONNECTOR_SIDE_FILE_BYTES);
    if (!metadata)
        return std::unexpected(std::move(metadata.error()));
    // The metadata is read and hashed whole in both modes, so it is the one content that a
    // comparing capture still keeps. Hash and size are taken before the bytes are moved.
    if (*metadata) {
        auto const key = key_of("resource.metadata.json");
        records.emplace(key, import_baseline::BaselineFile { key, sha256_digest(**metadata), (*metadata)->size() });
        snapshot.contents.emplace(key, std::move(**metadata));
    }

    // NB: std::map keeps its keys in byte order, which is the order the records and the digest want.
    Json listed = Json::array();
    // The package was read first, yet the list runs config.snapshot.json, package.kelvo-connector,
    // resource.metadata.json. The JSON takes its values before the record is moved into the
    // snapshot.
    for (auto& [path, record] : records) {
        listed.push_back(Json { { "path", path }, { "sha256", record.sha256 }, { "size", record.size } });
        snapshot.files.push_back(std::move(record));
    }
    // The hash of the whole manifest is part of the digest, so an edit to another dependency's
    // entry changes it too. A missing descriptor is recorded as null, which sets it apart from an
    // empty one.
    Json const document { { "files", listed },
        { "instance", *instance ? Json(sha256_digest(**instance)) : Json(nullptr) },
        { "manifest", sha256_digest(*raw_manifest) } };
    snapshot.digest = sha256_digest(document.dump());

    // A second, generic parse lets the chosen entry be carried over with its fields as they are,
    // rather than rebuilt from the typed manifest.
    auto const parsed_manifest = strict_json::parse_outside(*raw_manifest);
    if (!parsed_manifest)
        return connector_preview_error(MANIFEST_INVALID);
    Json const& generic = *parsed_manifest;
    Json element = nullptr;
    // Shape and index are checked before the entry is taken; if a check fails, `element` stays
    // null.
    if (generic.is_object() && generic.contains("dependencies") && generic["dependencies"].is_array()
        && position < generic["dependencies"].size())
        element = generic["dependencies"][position];
    // With the connector at position 2 of 5, only that entry goes in, so the manifest names one
    // dependency.
    snapshot.dependency_manifest = Json { { "dependencies", Json::array({ element }) }, { "schema_version", 1 } }.dump();

    if (auto clear = connector_guards(template_dir); !clear)
        return std::unexpected(std::move(clear.error()));
    return std::optional<Snapshot>(std::move(snapshot));
}

// `main`'s result, `side` having run meanwhile on a thread of its own (before main, here, when no thread can be
// started); both have ended on return, whatever main returns or throws.
template<typename Side, typename Main>
auto beside(Side side, Main main)
{
    // Declared outside the try so that it lives to the end of the function: its destructor joins
    // after main() has made the result, or while an exception from main() unwinds.
    std::jthread other;
    try {
        // The thread gets a copy of `side`, which leaves the original usable if the start fails.
        // `side` must not throw, since an exception leaving a thread ends the process.
        other = std::jthread(side);
    } catch (std::system_error const&) {
        side();
    }
    return main();
}

} // namespace

std::expected<std::optional<Snapshot>, std::string> capture(fs::path const& template_dir, std::string const& dependency_id)
{
    return capture_with(template_dir, dependency_id, {});
}

std::expected<std::optional<SharedSnapshot>, std::string> snapshot(SnapshotRequest const& request)
{
    // The time is read afresh at each use, so an entry's lifetime counts from the moment it is
    // stored and not from the start of a long verification.
    auto const now = [&] { return request.clock ? request.clock() : now_ms(); };
    if (auto same = request.identity_check(); !same)
        return std::unexpected(std::move(same.error()));
    CacheKey const key { request.identity, request.template_dir.string(), request.dependency_id };
    // NB: With no entry for this key in the cache the capture is verified (or refused) whatever it reads, so its
    // package is written into the scratch folder while it is read, not after; the write then costs little more
    // than the hash it runs beside. The scratch copy holds exactly the bytes the snapshot keeps.
    auto const held_before = request.cache.with_locked([&](Cache& cache) { return cache.contains(key); });
    std::optional<ScratchCopy> scratch;
    ScratchWanted const wanted { request.work_folder, scratch };
    // A copy is asked for only on a definite miss. With an entry present, or no answer from the
    // cache, the package is read without one.
    auto first = capture_with(request.template_dir, request.dependency_id,
        { .scratch = held_before && !*held_before ? &wanted : nullptr });
    if (!first)
        return std::unexpected(std::move(first.error()));
    if (!*first)
        return std::optional<SharedSnapshot>();
    // Tested before the cache lookup and the verification, so a request for an outdated digest
    // costs no verifier run.
    if (request.expected_digest && *request.expected_digest != (*first)->digest)
        return connector_preview_error(PREVIEW_CHANGED);

    // The digest just captured must match the entry's, so a template edited since then yields null
    // here and is verified anew.
    auto const cached = request.cache.with_locked(
        [&](Cache& cache) { return cache.reusable(key, (*first)->digest, now()); });
    if (!cached)
        return connector_preview_error(REF_INVALID);
    SharedSnapshot shared = *cached;
    if (!shared) {
        // There is no scratch copy when an entry existed but proved stale or expired; verify then
        // works from the bytes in memory.
        auto verified = scratch && scratch->holds_package()
            ? verify_copy(**first, *scratch, request.verifier)
            : verify(**first, request.work_folder, request.verifier);
        if (!verified)
            return std::unexpected(std::move(verified.error()));
        shared = std::make_shared<Snapshot const>(std::move(**first));
    }
    // After a cache hit this still holds a second copy of the connector's files, with a package of
    // up to 157'286'400 bytes; it is freed before the template is read again.
    first->reset();

    // NB: The template is read again, every byte of it, after the verification: an edit made meanwhile shows here.
    // Compared with the shared snapshot's bytes rather than hashed, which finds the same changes for less work.
    // The scratch folder (the package's cached pages, for the kernel to free) is removed meanwhile and is gone
    // before the answer.
    auto const recapture
        = [&] { return capture_with(request.template_dir, request.dependency_id, { .earlier = shared.get() }); };
    // The two sides share no state: the recapture is given no scratch option, so it does not touch
    // the optional being reset. `shared` keeps alive the bytes it compares with.
    auto second = scratch ? beside([&scratch] { scratch.reset(); }, recapture) : recapture();
    if (!second)
        return std::unexpected(std::move(second.error()));
    // An empty result means that the dependency stopped being a connector in the meantime, which
    // counts as a change like any other.
    if (!*second || (*second)->digest != shared->digest)
        return connector_preview_error(PREVIEW_CHANGED);
    second->reset();
    // The key carries the identity from the start of the request, so the identity is checked once
    // more before anything is stored under it.
    if (auto same = request.identity_check(); !same)
        return std::unexpected(std::move(same.error()));
    // This runs after a hit too: the entry is replaced by the same snapshot with a new expiry. The
    // returned true only gives with_locked a value, so that an empty result can be told apart.
    auto const stored = request.cache.with_locked([&](Cache& cache) {
        cache.insert(key, shared, now());
        return true;
    });
    if (!stored)
        return connector_preview_error(REF_INVALID);
    return std::optional<SharedSnapshot>(std::move(shared));
}

// Only records the values; the folder need not exist yet. From here on the object owns `root`, and
// its destructor asks for the removal.
ConfigurationSource::ConfigurationSource(
    fs::path root, fs::path template_dir, std::string dependency_id, std::string digest)
    : m_root(std::move(root))
    , m_template_dir(std::move(template_dir))
    , m_dependency_id(std::move(dependency_id))
    , m_digest(std::move(digest))
{
}

// std::exchange leaves the source's root empty for certain, where a plain move promises no
// particular value. The destructor tests for exactly that, so only one object removes the folder.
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
        remove_owned_work_entry(m_root);
}

// Captures the template anew and bypasses the cache, so the answer reflects the disk. An empty
// capture means that the entry is still listed but is no longer a connector.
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
    // Asked for unconditionally here, whereas a capture asks only when the descriptor file exists.
    if (auto id = native_instance_id(request.template_dir); !id)
        return std::unexpected(std::move(id.error()));
    // The caller's request stays as it is; the copy still refers to the same cache.
    auto unexpected_free = request;
    unexpected_free.expected_digest.reset();
    auto shared = snapshot(unexpected_free);
    if (!shared)
        return std::unexpected(std::move(shared.error()));
    if (!*shared)
        return connector_preview_error(MANIFEST_INVALID);
    // Built before the folder is made, so each failure below runs its destructor, which removes
    // what was written so far.
    ConfigurationSource source(request.work_folder / opaque_ref("connector-configuration"), request.template_dir,
        request.dependency_id, (**shared)->digest);
    auto claimed = claim_work_entry(source.root());
    if (!claimed)
        return std::unexpected(std::move(claimed.error()));
    auto const folder = claimed->parent.make_folder(claimed->name, S_IRWXU);
    if (!folder)
        return connector_preview_error(STAGE_FAILED);
    if (auto written = materialize(***shared, *folder); !written)
        return std::unexpected(std::move(written.error()));
    // The template could change while the files were being written, so this comes after
    // materialize; the identity is checked last.
    if (auto current = source.assert_current(); !current)
        return std::unexpected(std::move(current.error()));
    if (auto same = request.identity_check(); !same)
        return std::unexpected(std::move(same.error()));
    // The conversion to std::expected runs the move constructor, so the local is left with an
    // empty root and its destructor leaves the folder in place.
    return source;
}

IdentityCheck identity_and_root_check(mcp_editable_config::TemplateMaintenanceIdentity identity, fs::path root)
{
    // The closure owns both values, so it can be called repeatedly and after the caller's own are
    // gone.
    return [identity = std::move(identity), root = std::move(root)]() {
        return check_template_binding(identity, root, IDENTITY_CHANGED);
    };
}

std::expected<fs::path, std::string> work_folder()
{
    auto const home = broker_app_home_dir();
    if (!home)
        return connector_preview_error(STAGE_FAILED);
    // Only the path is built here; no folder is created.
    return *home / "template-package-broker" / "connector-preview";
}

std::expected<std::optional<preview::Preview>, std::string> try_preview(shell::AppHandle& app,
    TemplatePackageBrokerState& broker, std::string const& template_id, std::string const& dependency_id,
    std::optional<std::string> const& package_digest, std::optional<std::string> const& path,
    std::optional<std::string> const& entry, std::optional<std::uint64_t> offset)
{
    // The id is joined to the template root below, so it is checked before any path is made from
    // it.
    if (!package::package_path::valid_template_directory_id(template_id))
        return connector_preview_error(PATH_INVALID);
    auto const bound = current_template_binding();
    if (!bound)
        return std::unexpected(bound.error());
    auto work = work_folder();
    if (!work)
        return std::unexpected(std::move(work.error()));
    // One binding supplies the path, the cache key and this check, so that all three speak of the
    // same identity and root.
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
    // A reference into the snapshot that `shared` owns. It stays valid through the rendering even
    // if the cache drops its entry meanwhile.
    auto const& held = ***shared;
    std::vector<TemplatePackageFile> files;
    for (auto const& file : held.files)
        files.push_back({ file.path, file.size, file.sha256 });
    // The callback serves bytes from the snapshot and not from the disk, so what is shown is what
    // was verified. Without an offset the view starts at 0.
    auto shown = preview::preview_files(files, held.digest, dependency_id, path, entry, offset.value_or(0),
        [&held](TemplatePackageFile const& file) -> std::expected<std::string, std::string> {
            auto const found = held.contents.find(file.path);
            if (found == held.contents.end())
                return connector_preview_error(REF_INVALID);
            return found->second;
        });
    if (!shown)
        return std::unexpected(std::move(shown.error()));
    // Checked once more after the rendering, so a preview made while the identity changed is not
    // handed out.
    if (auto same = check(); !same)
        return std::unexpected(std::move(same.error()));
    return std::optional<preview::Preview>(std::move(*shown));
}

} // namespace template_package_broker::preview::connector_preview
