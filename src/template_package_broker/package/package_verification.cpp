/*
 * Checks a package archive against its own manifest and unpacks it into a staging folder.
 * verify_into bounds and opens the archive, checks the manifest's records and digest, and only
 * then creates the folder. One thread plans the entries in index order, checking names, counts and
 * declared sizes, while workers inflate, hash and write the files. The tree is then compared with
 * the manifest and the dependencies are validated; a failure from extraction onwards asks for the
 * staging folder to be removed. Extraction holds the planner's state, FileContents what the
 * workers share.
 */
#include "template_package_broker/package/package_verification.h"

#include "file_system/file_system_read.h"
#include "support/sha256.h"
#include "support/str_cat.h"
#include "file_system/file_system.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/package/extraction_workers.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/skills/skill_capacity.h"
#include "template_package_broker/package/staging_tree.h"
#include "template_package_broker/package/zip_metadata.h"
#include "zip/reader.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace template_package_broker {

namespace {

std::unexpected<std::string> verify_error(std::string_view code) { return std::unexpected(std::string(code)); }

// Owns one descriptor and closes it once: a move leaves -1 behind, which the destructor skips.
// Assignment is deleted, so a held descriptor cannot be overwritten without being closed.
class VerifiedFd {
public:
    explicit VerifiedFd(int fd) : m_fd(fd) {}
    ~VerifiedFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    VerifiedFd(VerifiedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    VerifiedFd(VerifiedFd const&) = delete;
    VerifiedFd& operator=(VerifiedFd const&) = delete;
    VerifiedFd& operator=(VerifiedFd&&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

// The dependency manifest as read out of the archive before extraction; its error waits for the whole tree.
struct DependencyPreview {
    std::optional<std::string> error;
    std::map<std::string, std::string, std::less<>> skill_names; // identifier to display name
};

// Reads the skills' display names before any entry is planned, because count_skill_entry needs
// them to tell which folders are skills and to name one in its error. A failure is stored, not
// returned, and extract_and_check_tree reports it once the files have passed.
DependencyPreview preview_dependencies(zip::Reader const& archive)
{
    DependencyPreview preview;
    // Names gathered before the failure are dropped, and with an empty map count_skill_entry
    // counts nothing.
    auto const fail = [&](std::string error) {
        preview.error = std::move(error);
        preview.skill_names.clear();
        return preview;
    };
    auto const index = archive.find(DEPENDENCY_MANIFEST_NAME);
    // The declared size is tested before any reading, so an entry that admits to being too large
    // costs no inflating.
    if (!index || archive.entry(*index).uncompressed_size > MAX_MANIFEST_BYTES)
        return fail(std::string(MANIFEST_INVALID));
    // The bound is one byte above the limit, so content that is too long can still show as such in
    // the size test that follows.
    auto const bytes = read_archive_entry(archive, *index, MAX_MANIFEST_BYTES + 1);
    if (!bytes || bytes->size() > MAX_MANIFEST_BYTES)
        return fail(std::string(MANIFEST_INVALID));
    auto const manifest = read_dependency_manifest(*bytes);
    if (!manifest)
        return fail(std::string(MANIFEST_INVALID));
    // Counts records, not map keys: two skill records with the same identifier count as two
    // although the map keeps one name.
    std::uint64_t skills = 0;
    for (auto const& entry : manifest->dependencies) {
        if (entry.kind != "skill")
            continue;
        ++skills;
        preview.skill_names.insert_or_assign(entry.id, entry.display_name);
    }
    if (skills > package::limits::MAX_SKILL_DEPENDENCIES)
        return fail(str_cat(SKILL_COUNT_EXCEEDED, ":", skills, ":", package::limits::MAX_SKILL_DEPENDENCIES));
    return preview;
}

// The manifest's own rules, in order; the package file map on success.
std::expected<PackageFileMap, std::string> check_manifest_records(
    TemplatePackageManifestV2 const& manifest, package::limits::PackageLimits const& limits)
{
    if (manifest.format_version != 2 || manifest.dependency_layout_version != 1
        || manifest.template_dependencies_manifest != DEPENDENCY_MANIFEST_NAME
        || !is_sha256_digest(manifest.package_digest))
        return verify_error(MANIFEST_INVALID);
    // Strictly ascending order also rules out the same path twice. Starting at 1 lets a list of
    // zero or one file through.
    for (std::size_t i = 1; i < manifest.files.size(); ++i) {
        if (!(manifest.files[i - 1].path < manifest.files[i].path))
            return verify_error(MANIFEST_INVALID);
    }
    PackageFileMap files;
    // Collision keys of the paths so far. As equal paths have failed above, what this set catches
    // is spellings such as "docs/A.md" and "docs/a.md", which a case-insensitive file system would
    // merge.
    std::set<std::string, std::less<>> keys;
    for (auto const& file : manifest.files) {
        auto checked = foundation::execution_cancel::check();
        if (!checked)
            return std::unexpected(checked.error());
        if (file.path == "template-local-metadata.json")
            return verify_error(MANIFEST_INVALID);
        if (file.path == ".template-authoring-transaction.json")
            return verify_error(AUTHORING_RECOVERY_REQUIRED);
        // Used as a test, not a repair: a listed path has to be in normalised form already, or the
        // comparison below refuses it.
        auto const normalised = package::package_path::normalize_package_path(file.path, limits.max_depth);
        if (!normalised)
            return std::unexpected(normalised.error());
        // The package manifest may not list itself. write_file_content looks up no digest for it,
        // and the final file count adds one for it.
        if (*normalised != file.path || file.path == PACKAGE_MANIFEST_NAME || !is_sha256_digest(file.sha256))
            return verify_error(MANIFEST_INVALID);
        if (!keys.insert(package::package_path::collision_key(file.path)).second || !files.emplace(file.path, file).second)
            return verify_error(DUPLICATE_PATH);
    }
    return files;
}

// What the workers that write the files read, and the dependency manifest that one of them keeps.
struct FileContents {
    zip::Reader const& archive;
    package::limits::PackageLimits const& limits;
    PackageFileMap const& files;
    ExtractedTreeFlush flush;
    // Set by the job that writes the dependency manifest. Entry paths are unique, so at most one
    // job touches this field and the digest below, and they are read only after the workers have
    // finished; that is why no lock guards them.
    std::optional<std::string> dependency_bytes {};
    std::string dependency_digest {};
};

// The entry checks that need only the central directory run on one thread, in order, with what they collect.
struct Extraction {
    zip::Reader const& archive;
    StagingTree& staging;
    package::limits::PackageLimits const& limits;
    PackageFileMap const& files;
    DependencyPreview const& dependencies;
    FileContents& contents;
    // The collision keys find entries that would merge on some file system; the exact paths beside
    // them are what the manifest's files are looked up in after extraction.
    std::set<std::string, std::less<>> entry_keys {};
    std::set<std::string, std::less<>> entry_paths {};
    // For each skill identifier, the distinct paths below its folder, whether the archive names
    // them or a deeper path implies them.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> skill_entries {};
    std::uint64_t regular_files = 0;
    // The declared sizes of the files so far: what they extract to unless one of them fails.
    std::uint64_t total_bytes = 0;
};

// One file placed in the tree, for a worker to create and fill.
struct FileJob {
    // The entry's position in the archive, used to open its content.
    std::size_t index;
    std::string path;
    StagedFile file;
    std::uint64_t declared;
    std::uint64_t extracted_before; // bytes of the files before it
};

// Every leading run of the path below a skill's folder counts, so implied parent folders are entries too.
std::expected<void, std::string> count_skill_entry(Extraction& run, std::string const& path)
{
    static constexpr std::string_view ROOT = "dependencies/";
    if (run.dependencies.skill_names.empty() || !path.starts_with(ROOT))
        return {};
    // A path without a further "/" is the skill's folder itself or a file next to it, and neither
    // counts as content of a skill.
    auto const slash = path.find('/', ROOT.size());
    if (slash == std::string::npos)
        return {};
    auto const id = std::string_view(path).substr(ROOT.size(), slash - ROOT.size());
    auto const name = run.dependencies.skill_names.find(id);
    if (name == run.dependencies.skill_names.end())
        return {};
    auto& entries = run.skill_entries[std::string(id)];
    auto const rest = std::string_view(path).substr(slash + 1);
    // For "dependencies/x/docs/img/a.png" this adds "docs" and "docs/img", and the line after the
    // loop adds "docs/img/a.png": three entries. A later "docs/img/b.png" adds one more, since the
    // set already holds its folders.
    for (auto cut = rest.find('/'); cut != std::string_view::npos; cut = rest.find('/', cut + 1))
        entries.emplace(rest.substr(0, cut));
    entries.emplace(rest);
    // A skill found among the caller's proofs is held to the limit for proven skills. The test
    // runs after each path, so planning stops at the first entry that goes over.
    auto const proven = run.limits.skill_proofs && run.limits.skill_proofs->contains(id);
    auto const limit = proven ? package::limits::MAX_PROVEN_SKILL_FOLDER_ENTRIES : package::limits::MAX_SKILL_FOLDER_ENTRIES;
    if (entries.size() > limit)
        return std::unexpected(
            skills::capacity::with_skill_name(skill_capacity_error("entryCount", entries.size(), limit), name->second));
    return {};
}

// Carries on after a short write with the bytes that are left and tries again when a signal
// interrupts. A result of zero counts as failure, as it would otherwise loop without progress.
bool write_all(int fd, std::span<std::uint8_t const> bytes)
{
    while (!bytes.empty()) {
        auto const wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    return true;
}

// The file created, then every byte of it in one pass through the worker's buffer: inflated, counted, written and
// hashed.
std::expected<void, std::string> write_file_content(FileContents& contents, FileJob& job, std::span<std::uint8_t> buffer)
{
    auto checked = foundation::execution_cancel::check();
    if (!checked)
        return checked;
    auto const target = job.file.create();
    if (!target)
        return verify_error(STAGE_FAILED);
    auto stream = contents.archive.open_entry(job.index);
    if (!stream)
        return verify_error(INVALID_ZIP);
    bool const keep = job.path == DEPENDENCY_MANIFEST_NAME;
    std::string kept;
    sha256::Sha256 hash;
    std::uint64_t file_bytes = 0;
    // Starts from the declared sizes of the files before this one, not from a counter shared
    // between threads, so the total is the same whichever worker runs first. With 300 bytes before
    // it, a first chunk of 200 makes 500.
    std::uint64_t total_bytes = job.extracted_before;
    for (;;) {
        checked = foundation::execution_cancel::check();
        if (!checked)
            return checked;
        auto const got = (*stream)->read(buffer);
        if (!got)
            return verify_error(INVALID_ZIP);
        if (*got == 0)
            break;
        auto const chunk = std::span<std::uint8_t const>(buffer.data(), *got);
        auto accounted = package::limits::account_extracted_chunk(job.path, chunk.size(), file_bytes, total_bytes, contents.limits);
        if (!accounted)
            return accounted;
        // Tested for each chunk before it is written, so a file never grows on disk past its
        // declared size. The totals planned for later files rely on that size too.
        if (file_bytes > job.declared)
            return verify_error(INVALID_ZIP);
        if (!write_all(target->fd(), chunk))
            return verify_error(STAGE_FAILED);
        hash.update(chunk);
        if (keep) {
            // The kept copy stays in memory, so it has its own, manifest-sized limit besides the
            // one for files.
            if (file_bytes > MAX_MANIFEST_BYTES)
                return verify_error(MANIFEST_INVALID);
            kept.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        }
    }
    // The loop has refused content longer than declared; this refuses content that ends early.
    if (file_bytes != job.declared)
        return verify_error(INVALID_ZIP);
    // NB: Only a head start for the caller's flush of the tree, which reports what fails; nothing waits here.
    if (contents.flush == ExtractedTreeFlush::Started)
        (void)file_system::start_writeback(target->fd());
    // Given the same prefix as the manifest's digests, so the two can be compared as text.
    auto const digest = std::string(DIGEST_PREFIX) + hash.finish_hex();
    // The package manifest cannot be in its own file list, so it ends here, before the lookup that
    // would refuse it as unlisted.
    if (job.path == PACKAGE_MANIFEST_NAME)
        return {};
    // This finds files the archive has and the manifest lacks; the opposite case is left to
    // extract_and_check_tree.
    auto const listed = contents.files.find(job.path);
    if (listed == contents.files.end())
        return verify_error(MANIFEST_INVALID);
    if (listed->second.size != file_bytes || listed->second.sha256 != digest)
        return verify_error(DIGEST_MISMATCH);
    // Handed over only once the digest has matched, so the later validation works on the bytes the
    // manifest vouches for.
    if (keep) {
        contents.dependency_bytes = std::move(kept);
        contents.dependency_digest = digest;
    }
    return {};
}

// The file's checks on its declared size, then the file placed in the tree; creating it and its bytes are the job's.
std::expected<FileJob, std::string> plan_file(Extraction& run, std::size_t index, std::string path)
{
    auto const& entry = run.archive.entry(index);
    auto const& limits = run.limits;
    // Counts every regular file, the package manifest included, so the limit covers that one as
    // well.
    if (++run.regular_files > limits.max_files)
        return verify_error(FILE_COUNT_EXCEEDED);
    auto const declared = entry.uncompressed_size;
    if (declared > limits.max_file_bytes)
        return std::unexpected(package::limits::capacity_error(FILE_TOO_LARGE, path, declared, limits.max_file_bytes, false, true));
    // Saturating, because a sum that wrapped round would look small and pass the limit.
    auto const projected = package::limits::saturating_add(run.total_bytes, declared);
    if (projected > limits.max_extracted_bytes)
        return std::unexpected(
            package::limits::capacity_error(TOTAL_SIZE_EXCEEDED, path, projected, limits.max_extracted_bytes, true, true));
    auto placed = run.staging.place_file(path);
    if (!placed)
        return verify_error(STAGE_FAILED);
    FileJob job { .index = index, .path = std::move(path), .file = std::move(*placed), .declared = declared,
        .extracted_before = run.total_bytes };
    // Raised only after the job has taken the old value. Files of 300 and 500 bytes get 0 and 300
    // as their bytes before, and the total ends at 800.
    run.total_bytes = projected;
    return job;
}

// The entry's checks that need only the central directory, and its folder made or its file placed in the tree:
// nothing more for a folder, the job that creates and writes a file.
std::expected<std::optional<FileJob>, std::string> plan_entry(Extraction& run, std::size_t index)
{
    auto checked = foundation::execution_cancel::check();
    if (!checked)
        return std::unexpected(checked.error());
    auto const& entry = run.archive.entry(index);
    // Drops the "/" at the end of a folder's name, so a folder "docs/" and a file "docs" meet as
    // duplicates below.
    auto path = package::package_path::normalize_package_path(entry.name, run.limits.max_depth);
    if (!path)
        return std::unexpected(path.error());
    auto const mode = entry.unix_mode();
    // The upper four bits of a Unix mode hold the file type, and 0xA000 there is a symbolic link.
    // An entry without a Unix mode skips this test.
    if (mode && (*mode & 0xF000) == 0xA000)
        return verify_error(SYMLINK_FORBIDDEN);
    bool const directory = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    bool const file = !directory && (!mode || (*mode & 0xA000) != 0xA000);
    if (!directory && !file)
        return verify_error(NON_REGULAR_FILE);
    // Runs before anything is made for the entry, so a second spelling of a path never reaches the
    // staging tree.
    if (!run.entry_keys.insert(package::package_path::collision_key(*path)).second || !run.entry_paths.insert(*path).second)
        return verify_error(DUPLICATE_PATH);
    auto counted = count_skill_entry(run, *path);
    if (!counted)
        return std::unexpected(counted.error());
    if (directory) {
        if (!run.staging.make_directory(*path))
            return verify_error(STAGE_FAILED);
        // An empty optional is a success with nothing left to write, and extract_entries moves on
        // to the next entry.
        return std::nullopt;
    }
    auto job = plan_file(run, index, std::move(*path));
    if (!job)
        return std::unexpected(job.error());
    return std::optional<FileJob>(std::move(*job));
}

// Whether the files are enough, or declare enough bytes in all, that writing them on several threads pays for
// starting those.
unsigned extraction_threads(zip::Reader const& archive, ExtractionOptions const& options)
{
    // Judged from the central directory alone, before the entries are checked, so these sums only
    // choose a thread count and enforce no limit.
    std::uint64_t declared = 0;
    std::size_t files = 0;
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        auto const& entry = archive.entry(i);
        if (entry.name.empty() || entry.name.back() == '/' || entry.name.back() == '\\')
            continue;
        ++files;
        declared = package::limits::saturating_add(declared, entry.uncompressed_size);
    }
    // One thread is kept when there are fewer than two files, or when both thresholds are missed;
    // reaching either one is enough for several.
    if (files < 2 || (files < options.parallel_from_files && declared < options.parallel_from_bytes))
        return 1;
    // More threads than files would leave some idle: 8 workers and 3 files give 3.
    return static_cast<unsigned>(std::min<std::size_t>(options.workers, files));
}

// Every entry in index order; the first failure in that order is the outcome, whichever thread met it.
std::expected<void, std::string> extract_entries(Extraction& run, unsigned threads)
{
    std::optional<package::ExtractionFailure> failure;
    package::ExtractionWorkers workers(threads);
    for (std::size_t i = 0; i < run.archive.entry_count(); ++i) {
        auto planned = plan_entry(run, i);
        if (!planned) {
            // Planning stops here, but jobs already submitted belong to earlier entries and may
            // still fail, so this is not yet the outcome.
            failure = package::ExtractionFailure { i, std::move(planned.error()) };
            break;
        }
        if (!*planned)
            continue;
        auto const slash = (*planned)->path.rfind('/');
        std::string const folder = slash == std::string::npos ? std::string() : (*planned)->path.substr(0, slash);
        auto const declared = (*planned)->declared;
        // The job owns its file record by move, while the shared contents are held by reference;
        // they belong to the caller and outlive the workers, which are finished before this
        // function returns.
        auto job = [&contents = run.contents, file = std::move(**planned)](std::span<std::uint8_t> buffer) mutable {
            return write_file_content(contents, file, buffer);
        };
        // A refused job sets no failure here; the reason is taken from finish() below.
        if (!workers.submit(i, folder, declared, std::move(job)))
            break;
    }
    auto written = workers.finish();
    // The lower index wins: if planning fails at entry 7 and a worker failed at entry 3, entry 3's
    // error is returned. Both cannot have the same index, as an entry that fails planning gets no
    // job.
    if (written && (!failure || written->first < failure->first))
        failure = std::move(written);
    if (failure)
        return std::unexpected(std::move(failure->second));
    return {};
}

std::expected<VerifiedPackage, std::string> extract_and_check_tree(Extraction& run,
    TemplatePackageManifestV2 const& manifest, std::filesystem::path const& staging_path,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier, ExtractionOptions const& options)
{
    if (auto extracted = extract_entries(run, extraction_threads(run.archive, options)); !extracted)
        return std::unexpected(extracted.error());
    // One flush of the file system for the whole tree costs about what one file's fsync does; nothing of the tree
    // is renamed or handed on before it. A tree the caller flushes later, or removes unflushed, skips it.
    if (options.flush == ExtractedTreeFlush::Whole && !run.staging.sync())
        return verify_error(STAGE_FAILED);
    // The one extra file is the package manifest, which does not list itself: 4 listed files need
    // 5 regular ones. As each extracted file was found in the list or is that manifest, an equal
    // count leaves no listed file out.
    if (run.regular_files != manifest.files.size() + 1 || !run.entry_paths.contains("TEMPLATE.md"))
        return verify_error(MANIFEST_INVALID);
    for (auto const& file : manifest.files) {
        if (!run.entry_paths.contains(file.path))
            return verify_error(MANIFEST_INVALID);
    }
    // The preview's error comes out only now, so a broken file or a wrong count is reported ahead
    // of it.
    if (run.dependencies.error)
        return std::unexpected(*run.dependencies.error);
    if (!run.contents.dependency_bytes)
        return verify_error(MANIFEST_INVALID);
    // Works on the bytes kept during extraction, whose digest has been checked, not on those the
    // preview read.
    auto validated = validate_dependency_manifest_with_proofs(*run.contents.dependency_bytes, run.files, staging_path,
        connector_verifier, skill_verifier, run.limits.skill_proofs);
    if (!validated)
        return std::unexpected(validated.error());
    auto checked = foundation::execution_cancel::check();
    if (!checked)
        return std::unexpected(checked.error());
    // The two figures cover different sets: the file count leaves the package manifest out, while
    // the extracted bytes include it.
    return VerifiedPackage { .package_digest = manifest.package_digest,
        .dependency_manifest_digest = run.contents.dependency_digest,
        .file_count = manifest.files.size(),
        .extracted_bytes = run.total_bytes,
        .files = run.files };
}

} // namespace

// A summary only: the map of single files is left out.
OrderedJson verified_package_json(VerifiedPackage const& verified)
{
    OrderedJson object = OrderedJson::object();
    object["package_digest"] = verified.package_digest;
    object["dependency_manifest_digest"] = verified.dependency_manifest_digest;
    object["file_count"] = verified.file_count;
    object["extracted_bytes"] = verified.extracted_bytes;
    return object;
}

// Where the staging folder is to be made: the held folder it goes in (nothing when that could not be held, which
// fails the extraction once the archive has passed its own checks), its name there, and the path the tree's checks
// walk (they have no descriptor form).
struct StagingTarget {
    std::expected<file_system::HeldFolder, SystemError> parent;
    std::string name;
    // May be empty, in which case verify_into uses the path that the staging tree itself gives.
    std::filesystem::path checked_path;
};

static std::expected<VerifiedPackage, std::string> verify_into(std::filesystem::path const& archive_path,
    StagingTarget const& target, package::limits::PackageLimits const& limits,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier, ExtractionOptions const& options)
{
    auto checked = foundation::execution_cancel::check();
    if (!checked)
        return std::unexpected(checked.error());
    // The archive is looked at through links; what it names must be a regular file, on the open descriptor too.
    struct stat info {};
    if (::stat(archive_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return verify_error(INVALID_ZIP);
    // An archive that is too large gets its own error here; the same test on the open descriptor
    // below answers with the general one.
    if (static_cast<std::uint64_t>(info.st_size) > limits.max_archive_bytes)
        return verify_error(COMPRESSED_SIZE_EXCEEDED);
    auto archive_file = file_system::open_regular_for_reading_through_links(archive_path);
    VerifiedFd fd(archive_file ? archive_file->release() : -1);
    // The path may name another file by the time it is opened, so type and size are taken again
    // from the descriptor, and this size is the one the reader gets.
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)
        || static_cast<std::uint64_t>(opened.st_size) > limits.max_archive_bytes)
        return verify_error(INVALID_ZIP);
    auto prechecked = package::zip_metadata::validate(fd.get());
    if (!prechecked)
        return std::unexpected(prechecked.error());
    // The descriptor's owner is declared before the source and the reader, so it is destroyed
    // after them and stays open for as long as entries are read.
    zip::FileSource const source(fd.get(), static_cast<std::uint64_t>(opened.st_size));
    auto const archive = zip::Reader::open(source);
    if (!archive)
        return verify_error(INVALID_ZIP);
    auto const manifest = parse_manifest(**archive);
    if (!manifest)
        return std::unexpected(manifest.error());
    auto const files = check_manifest_records(*manifest, limits);
    if (!files)
        return std::unexpected(files.error());
    // Ties the manifest's file records and layout version to its stated digest before anything is
    // unpacked. The files' own bytes are compared with those records later, as each is written.
    auto const digest = canonical_package_digest(manifest->files, manifest->dependency_layout_version);
    if (!digest)
        return std::unexpected(digest.error());
    if (*digest != manifest->package_digest)
        return verify_error(DIGEST_MISMATCH);
    auto const dependencies = preview_dependencies(**archive);
    // Tested this late on purpose of order: a bad archive is reported as such even when the
    // staging folder's parent could not be held.
    if (!target.parent)
        return verify_error(STAGE_FAILED);
    auto const staging = StagingTree::create(*target.parent, target.name);
    if (!staging)
        return verify_error(STAGE_FAILED);
    // Both structs hold references to locals of this function, so neither may be kept beyond it.
    FileContents contents { .archive = **archive, .limits = limits, .files = *files, .flush = options.flush };
    Extraction run { .archive = **archive, .staging = **staging, .limits = limits, .files = *files,
        .dependencies = dependencies, .contents = contents };
    auto const checked_path = target.checked_path.empty() ? (*staging)->anchored_path() : target.checked_path;
    auto verified = extract_and_check_tree(run, *manifest, checked_path, connector_verifier, skill_verifier, options);
    // The returns above leave without removing anything, since the staging tree exists only from
    // create() on. The result of the removal is ignored, so the caller gets the error that caused
    // it.
    if (!verified)
        (void)target.parent->remove_tree(target.name); // NB: by name in its held folder: a link is removed as one
    return verified;
}

std::expected<VerifiedPackage, std::string> verify_and_extract(std::filesystem::path const& archive_path,
    std::filesystem::path const& staging_path, package::limits::PackageLimits const& limits,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier, ExtractionOptions const& options)
{
    // The folders on the way are made where missing, as the staging folder itself is.
    auto const normal = staging_path.lexically_normal();
    auto const name = normal.filename().string();
    // Starts out as an error, which stays when the test below finds no usable name or no parent
    // folder. "out/stage/" normalises with an empty last name, for example, and ends as a staging
    // failure once the archive's checks have passed.
    StagingTarget target { .parent = std::unexpected(SystemError { "verify_and_extract", EINVAL }),
        .name = name,
        .checked_path = staging_path };
    // Folders made on the way are open to their owner only.
    if (!name.empty() && name != "." && name != ".." && normal.has_parent_path())
        target.parent = hold_folder(normal.parent_path(), file_system::MissingFolders::Create, 0700);
    return verify_into(archive_path, target, limits, connector_verifier, skill_verifier, options);
}

std::expected<VerifiedPackage, std::string> verify_and_extract(std::filesystem::path const& archive,
    file_system::HeldFolder const& parent, std::string const& staging, package::limits::PackageLimits const& limits,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier, ExtractionOptions const& options)
{
    // The caller holds the parent folder already, so no folder is looked up or made by path here,
    // and the empty checked path selects the staging tree's own.
    StagingTarget const target { .parent = parent, .name = staging, .checked_path = {} };
    return verify_into(archive, target, limits, connector_verifier, skill_verifier, options);
}

} // namespace template_package_broker
