/*
 * Turns a template edited in the interface into typed records and lays out the folder tree a
 * package is prepared from. One strict field reader serves both the candidate and its attachments,
 * so later code can take values out without checking types again. The tree is built in layers that
 * must keep their order: snapshot content first, then the prepared tree, then the attachments one
 * by one. No state outlives a call, and the first error ends the work and is returned as text,
 * with whatever was already written left in place.
 */
#include "template_package_broker/building/authoring_candidate.h"

#include "file_system/file_system.h"
#include "support/ready_json.h"
#include "support/sha256.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/installed/portable_content.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace template_package_broker {

namespace {

// Answers two cases: the attachment's file cannot be examined, or its source path leads to another
// canonical path at the second authorization.
constexpr std::string_view CANDIDATE_REF_INVALID = "template.package.ref_invalid";

std::unexpected<std::string> candidate_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// The kinds differ on null: an OptionalText that is null counts as absent, while null for a Text
// or a List is a type error.
enum class FieldKind { Text, OptionalText, List };

// One row of a field table. A field with `required` false may be absent from the map the reader
// returns, so callers use at() for required fields and look the others up.
struct CandidateField {
    char const* name;
    FieldKind kind;
    bool required;
};

// The record's fields by name: object form (no unknown or repeated key) or array form (the fields in order).
std::expected<std::map<std::string, Json>, std::string> read_candidate_fields(
    Json const& value, std::span<CandidateField const> fields, std::string_view record)
{
    // Holds copies of the members, so the result does not depend on the JSON value it was read
    // from.
    std::map<std::string, Json> found;
    std::string expected;
    // Builds the list of names for the unknown-field message, for example "`path`, `sourcePath`,
    // `expectedSha256`".
    for (auto const& field : fields)
        expected += (expected.empty() ? "`" : ", `") + std::string(field.name) + "`";
    // An array may be shorter than the table but not longer. With the five candidate fields, four
    // elements leave `attachments` absent and pass, three fail below as a missing `dependencies`,
    // and six fail here as an invalid length.
    if (value.is_array()) {
        if (value.size() > fields.size())
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record));
        for (std::size_t i = 0; i < value.size(); ++i)
            found.emplace(fields[i].name, value[i]);
    } else if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            auto const known = std::find_if(fields.begin(), fields.end(), [&](auto const& f) { return key == f.name; });
            if (known == fields.end())
                return std::unexpected("unknown field `" + key + "`, expected one of " + expected);
            found.emplace(key, member);
        }
    } else {
        return std::unexpected("invalid type: expected " + std::string(record));
    }
    // Both forms meet here, so presence and type are checked by the same rules. The table's order
    // decides which problem is reported when there are several.
    for (auto const& field : fields) {
        auto const at = found.find(field.name);
        if (at == found.end() || (at->second.is_null() && field.kind == FieldKind::OptionalText)) {
            if (field.required)
                return std::unexpected("missing field `" + std::string(field.name) + "`");
            continue;
        }
        bool const typed = field.kind == FieldKind::List ? at->second.is_array()
            : field.kind == FieldKind::OptionalText     ? at->second.is_string() || at->second.is_null()
                                                        : at->second.is_string();
        if (!typed)
            return std::unexpected("invalid type for field `" + std::string(field.name) + "`");
    }
    return found;
}

// Relies on the reader having checked the type already: what is neither absent nor null here is a
// string. The reader leaves a null in the map, so both cases have to be handled.
std::optional<std::string> optional_text(std::map<std::string, Json> const& fields, char const* name)
{
    auto const at = fields.find(name);
    if (at == fields.end() || at->second.is_null())
        return std::nullopt;
    return at->second.get<std::string>();
}

bool same_canonical(std::string const& a, std::string const& b) { return a == b; }

} // namespace

std::expected<TemplateAuthoringCandidate, std::string> read_authoring_candidate(Json const& value)
{
    // The order of the rows is part of the input format, because the array form is matched by
    // position. Moving a row would change the meaning of such records without any error when the
    // types happen to agree.
    static constexpr std::array CANDIDATE_FIELDS = {
        CandidateField { "templateInstanceId", FieldKind::Text, true },
        CandidateField { "templateMarkdown", FieldKind::Text, true },
        CandidateField { "templateFilename", FieldKind::OptionalText, false },
        CandidateField { "dependencies", FieldKind::List, true },
        CandidateField { "attachments", FieldKind::List, false },
    };
    static constexpr std::array ATTACHMENT_FIELDS = {
        CandidateField { "path", FieldKind::Text, true },
        CandidateField { "sourcePath", FieldKind::Text, true },
        CandidateField { "expectedSha256", FieldKind::OptionalText, false },
    };
    auto const fields = read_candidate_fields(value, CANDIDATE_FIELDS, "struct TemplateAuthoringCandidate");
    if (!fields)
        return std::unexpected(fields.error());
    TemplateAuthoringCandidate candidate;
    candidate.template_instance_id = fields->at("templateInstanceId").get<std::string>();
    candidate.template_markdown = fields->at("templateMarkdown").get<std::string>();
    candidate.template_filename = optional_text(*fields, "templateFilename");
    // The elements are taken as they come; only the list itself has been checked to be an array.
    for (auto const& dependency : fields->at("dependencies"))
        candidate.dependencies.push_back(dependency);
    if (auto const listed = fields->find("attachments"); listed != fields->end()) {
        for (auto const& item : listed->second) {
            // Each attachment may choose its own form, object or array, whatever form the
            // candidate has. One bad attachment refuses the whole candidate.
            auto const attachment = read_candidate_fields(item, ATTACHMENT_FIELDS, "struct TemplateCandidateAttachment");
            if (!attachment)
                return std::unexpected(attachment.error());
            candidate.attachments.push_back({ attachment->at("path").get<std::string>(),
                attachment->at("sourcePath").get<std::string>(), optional_text(*attachment, "expectedSha256") });
        }
    }
    return candidate;
}

OrderedJson to_json(TemplateAuthoringCandidate const& candidate)
{
    OrderedJson attachments = OrderedJson::array();
    for (auto const& attachment : candidate.attachments) {
        // An absent digest is written as null, which the reader takes as absent again, so the
        // record survives a round trip.
        attachments.push_back(OrderedJson { { "path", attachment.path }, { "sourcePath", attachment.source_path },
            { "expectedSha256", attachment.expected_sha256 ? OrderedJson(*attachment.expected_sha256) : OrderedJson() } });
    }
    OrderedJson dependencies = OrderedJson::array();
    for (auto const& dependency : candidate.dependencies)
        dependencies.push_back(ready_json::take_ordered(Json(dependency)));
    return { { "templateInstanceId", candidate.template_instance_id }, { "templateMarkdown", candidate.template_markdown },
        { "templateFilename", candidate.template_filename ? OrderedJson(*candidate.template_filename) : OrderedJson() },
        { "dependencies", dependencies }, { "attachments", attachments } };
}

std::expected<void, std::string> assemble_candidate_tree(file_system::HeldFolder const& operation_folder,
    TemplateAuthoringCandidate const& candidate, AttachmentAuthorizer const& authorize)
{
    // The new folder is open to its owner alone. The operation folder is synced afterwards because
    // the entry "candidate" is recorded there, not in the new folder.
    auto const tree = operation_folder.folder_below("candidate", file_system::MissingFolders::Create, S_IRWXU);
    if (!tree || !operation_folder.sync())
        return candidate_error(STAGE_FAILED);

    // NB: The Gateway's two trees are only read, by path from the held folder's descriptor, so a link swapped in
    // for the operation folder or a folder above it leads nowhere.
    auto const base = operation_folder.anchored_path();
    auto const snapshot = base / "source-snapshot";
    std::error_code failed;
    bool matches = true;
    // The snapshot's instance id is compared only when this file is found; without it `matches`
    // stays true and the snapshot is used. An id that cannot be read ends the build, whereas a
    // different id merely skips the snapshot.
    if (fs::exists(snapshot / "template-instance.json", failed)) {
        auto const instance = native_instance_id(snapshot);
        if (!instance)
            return std::unexpected(instance.error());
        matches = *instance == candidate.template_instance_id;
    }
    if (matches && fs::exists(snapshot, failed)) {
        if (auto copied = copy_portable_template_content_into(snapshot, *tree); !copied)
            return copied;
    }
    // The prepared tree brings its own versions of these.
    (void)tree->remove_tree("dependencies");
    // The results are ignored, so a snapshot that never had these entries does not stop the build.
    // Removing them before the next copy keeps a stale one from surviving when the prepared tree
    // lacks it.
    for (auto const name : { "template-dependencies.json", "TEMPLATE.md", "WORKFLOW.md" })
        (void)tree->remove_file(name);
    if (auto copied = copy_tree_into(base / "prepared", *tree); !copied)
        return copied;

    // Collision keys of the attachments accepted so far, used to refuse two paths that count as
    // the same entry even where their spelling differs.
    std::set<std::string, std::less<>> seen;
    for (auto const& attachment : candidate.attachments) {
        auto const normalized = package::package_path::normalize_entry_path(attachment.path, package::package_path::PACKAGE_DEPTH_LIMIT);
        if (!normalized)
            return std::unexpected(normalized.error());
        // The path must already be in normal form; it is refused rather than corrected.
        // "attachments/a.txt" can pass, while "docs/a.txt" fails on the prefix.
        if (*normalized != attachment.path || !normalized->starts_with("attachments/"))
            return candidate_error(PATH_INVALID);
        if (!seen.insert(package::package_path::collision_key(*normalized)).second)
            return candidate_error(PATH_INVALID);
        // The order from here is authorize, examine, read, authorize again, compare. Moving the
        // read after the second authorization would leave it uncovered by the comparison.
        auto const first = authorize(attachment.source_path);
        if (!first)
            return std::unexpected(first.error());
        // lstat does not follow a link in the last component, so a link is seen as a link and
        // refused below.
        struct stat info {};
        if (::lstat(first->c_str(), &info) != 0)
            return candidate_error(CANDIDATE_REF_INVALID);
        if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))
            return candidate_error(SYMLINK_FORBIDDEN);
        // The limit is 150 MiB (150 * 1024 * 1024 = 157,286,400), and a file of exactly that size
        // passes. The same limit is handed to the read, since the file may grow after this check.
        if (static_cast<std::uint64_t>(info.st_size) > MAX_CANDIDATE_ATTACHMENT_BYTES)
            return candidate_error(FILE_TOO_LARGE);
        auto const target = fs::path(*normalized);
        // For "attachments/img/a.png" this opens "attachments/img" below the candidate, making
        // what is missing, and the file is then handled by its bare name "a.png" in that folder.
        auto const folder = tree->folder_below(target.parent_path(), file_system::MissingFolders::Create, S_IRWXU);
        if (!folder)
            return candidate_error(STAGE_FAILED);
        auto const name = target.filename().string();
        auto const bytes = import_transaction::read_regular(*first, MAX_CANDIDATE_ATTACHMENT_BYTES);
        if (!bytes)
            return std::unexpected(bytes.error());
        auto const second = authorize(attachment.source_path);
        if (!second)
            return std::unexpected(second.error());
        if (!same_canonical(*first, *second))
            return candidate_error(CANDIDATE_REF_INVALID);
        // The digest may be given with or without the "sha256:" prefix, and the rest must match
        // the computed text exactly. It is taken over the bytes in memory, the same ones written
        // below, so a later change to the source cannot come between check and write.
        if (attachment.expected_sha256) {
            std::string_view expected = *attachment.expected_sha256;
            if (expected.starts_with("sha256:"))
                expected.remove_prefix(7);
            if (sha256::sha256_hex(*bytes) != expected)
                return candidate_error(DIGEST_MISMATCH);
        }
        // NB: The target is created new and never through a link, so the prepared tree cannot aim the write
        // outside the candidate.
        auto const existing = folder->entry_info(name);
        if (!existing)
            return candidate_error(STAGE_FAILED);
        // A link or a folder at the target's name is refused, not replaced.
        if (existing->kind == file_system::EntryKind::Link || existing->kind == file_system::EntryKind::Directory)
            return candidate_error(SYMLINK_FORBIDDEN);
        // Something else left there by the earlier layers, such as a regular file, gives way to
        // the attachment. It has to go first because the write insists on making a new file.
        if (existing->kind != file_system::EntryKind::Missing && !folder->remove_file(name))
            return candidate_error(STAGE_FAILED);
        if (auto written = import_transaction::write_new_at(*folder, name, *bytes); !written)
            return candidate_error(STAGE_FAILED);
    }
    return {};
}

} // namespace template_package_broker
