/*
 * Builds v2 template archives inside a per-call work folder, by one of two routes chosen in
 * template_package_broker_prepare_local_v2. A candidate is written out as a tree between two
 * Gateway requests, and only JSON comes back, since its archive goes with the work folder. An
 * installed template needs one Gateway request, then its archive is built and staged while the
 * work folder still exists. Both routes capture a TemplateBinding before creating the folder,
 * recheck it between steps, and pass the skill digests from the Gateway to the builder as
 * SkillProofs.
 */
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/building/authoring_candidate.h"
#include "template_package_broker/foundation/work_folders.h"

#include "core/context/app_identity.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "file_system/file_system.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/template_binding.h"
#include "template_package_broker/package/managed_staging.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/building/package_builder.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/skills/skill_verification.h"

namespace template_package_broker {

namespace fs = std::filesystem;

static constexpr std::string_view AUTHORING_VALIDATE = "template.authoring.validate";
static constexpr std::string_view LOCAL_PREPARE_REF_INVALID = "template.package.ref_invalid";
static constexpr std::string_view LOCAL_PREPARE_ARCHIVE = "template-package-v2.zip";
// 8 MiB (8 * 1024 * 1024), compared with the string's size in bytes, not characters. Markdown of
// exactly this size is still accepted.
static constexpr std::uint64_t MAX_CANDIDATE_MARKDOWN_BYTES = 8'388'608;

NativeVerifiers native_verifiers(shell::AppHandle& app)
{
    // Both closures keep a reference to app, so it must outlive the returned verifiers and every
    // copy made of them.
    return {
        .connector = [&app](fs::path const& package, std::string const& digest) {
            return verify_native_connector(app, package, digest);
        },
        .skill = [&app](fs::path const& dir, std::string const& name, std::string const& content,
                     std::vector<std::string> const& files, std::optional<std::string> const& existing) {
            return verify_native_skill_with_digest(app, dir, name, content, files, existing);
        },
    };
}

// Adapts the five-argument check to the builder's four-argument form by looking up the digest at
// each call. The proofs are held as a bare pointer, so they must outlive the returned verifier;
// both callers here pass a map that lives until the build returns.
SkillVerifier skill_verifier_with_proofs(NativeSkillCheck check, SkillProofs const* proofs)
{
    return [check = std::move(check), proofs](fs::path const& dir, std::string const& name, std::string const& content,
               std::vector<std::string> const& files) { return check(dir, name, content, files, existing_skill_digest(dir, proofs)); };
}

std::expected<void, std::string> assemble_template_candidate(
    AttachmentAuthorizer const& authorize, file_system::HeldFolder const& operation_folder, Json const& candidate)
{
    // Parsed in full before the tree is assembled, so a malformed candidate is refused without
    // reaching assemble_candidate_tree.
    auto const read = read_authoring_candidate(candidate);
    if (!read)
        return std::unexpected(read.error());
    // Tests whether the std::function holds a target, not whether access is granted; the grant
    // itself is decided per source during assembly.
    if (authorize)
        return assemble_candidate_tree(operation_folder, *read, authorize);
    // NB: Without the interface's grants no source counts as granted: refusing is the only safe answer.
    AttachmentAuthorizer const no_grants = [](std::string const&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string(ATTACHMENT_ACCESS_DENIED_CODE));
    };
    return assemble_candidate_tree(operation_folder, *read, no_grants);
}

namespace {

// The identity and root a preparation was begun for are still the signed-in ones.
std::expected<void, std::string> still_prepared_for(TemplateBinding const& captured)
{
    return check_template_binding(captured.identity, captured.root, IDENTITY_CHANGED);
}

// The per-call folder, held, and removed with everything in it relative to its held parent however the call ends.
class LocalWorkFolder {
public:
    explicit LocalWorkFolder(OwnedWorkFolder owned) : m_owned(std::move(owned)), m_path(m_owned.entry.path()) {}
    // Runs on every return path of the functions that hold this object, so their early error
    // returns need no cleanup of their own.
    ~LocalWorkFolder() { remove_owned_work_entry(m_owned.entry); }
    // A copy would remove the same folder a second time, possibly while the other holder still
    // works in it. Deleting the copies also leaves the class without a move, which is why it is
    // handed around in a unique_ptr.
    LocalWorkFolder(LocalWorkFolder const&) = delete;
    LocalWorkFolder& operator=(LocalWorkFolder const&) = delete;
    // What the Gateway is told; the program's own work goes through held().
    [[nodiscard]] fs::path const& path() const { return m_path; }
    [[nodiscard]] file_system::HeldFolder const& held() const { return m_owned.folder; }

private:
    // Must stay declared before m_path: members are initialised in declaration order, and m_path
    // is read from the entry inside m_owned.
    OwnedWorkFolder m_owned;
    fs::path m_path;
};

// home/"template-package-broker"/area/opaque_ref(prefix), created with its parents.
std::expected<std::unique_ptr<LocalWorkFolder>, std::string> make_local_work_folder(
    std::string_view area, std::string_view prefix)
{
    auto const home = broker_app_home_dir();
    if (!home)
        return std::unexpected(std::string(STAGE_FAILED));
    auto path = *home / "template-package-broker" / std::string(area) / opaque_ref(prefix);
    // Checked before the folder is created, so a refusal leaves nothing to remove. It also lets
    // the callers pass the path through utf8::lossy without altering it.
    if (!utf8::is_valid(path.native()))
        return std::unexpected(std::string(STAGE_FAILED)); // the Gateway is told the path as text
    auto made = make_owned_work_folder(path);
    if (!made)
        return std::unexpected(std::move(made.error()));
    return std::make_unique<LocalWorkFolder>(std::move(*made));
}

std::expected<SkillProofs, std::string> existing_skills_from(Json const& reply)
{
    // For a reply that is not an object, found is just a placeholder; the condition below tests
    // for that and for end() before it dereferences found.
    auto const found = reply.is_object() ? reply.find("existingSkills") : reply.end();
    if (!reply.is_object() || found == reply.end() || !found->is_object())
        return std::unexpected(std::string(MANIFEST_INVALID));
    SkillProofs proofs;
    // One entry that is not a string rejects the whole reply instead of being skipped. An empty
    // object is valid and gives an empty map.
    for (auto const& [id, digest] : found->items()) {
        if (!digest.is_string())
            return std::unexpected(std::string(MANIFEST_INVALID));
        proofs.insert_or_assign(id, digest.get<std::string>());
    }
    return proofs;
}

// A missing id becomes an explicit null, so the key stays present in the request.
OrderedJson optional_id_json(std::optional<std::string> const& id)
{
    return id ? OrderedJson(*id) : OrderedJson(nullptr);
}

std::expected<OrderedJson, std::string> prepare_candidate(LocalPrepareEnvironment const& environment,
    std::optional<std::string> const& source_template_id, std::optional<std::string> const& source_template_instance_id,
    Json const& candidate)
{
    if (source_template_id && !package::package_path::valid_template_directory_id(*source_template_id))
        return std::unexpected(std::string(PATH_INVALID));
    // A missing key, a value of another type and a candidate that is not an object all give
    // nullopt, so the checks below treat them alike.
    auto const text_member = [&](std::string_view key) -> std::optional<std::string> {
        auto const found = candidate.is_object() ? candidate.find(key) : candidate.end();
        if (!candidate.is_object() || found == candidate.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    auto const instance_id = text_member("templateInstanceId");
    auto const markdown = text_member("templateMarkdown");
    if (!instance_id || !is_template_instance_id(*instance_id) || !markdown
        || markdown->size() > MAX_CANDIDATE_MARKDOWN_BYTES)
        return std::unexpected(std::string(PATH_INVALID));
    // Null counts as absent. The candidate is known to be an object here because
    // templateInstanceId was found in it, and contains must come first, since operator[] on a
    // const Json requires the key to exist.
    if (candidate.contains("templateFilename") && !candidate["templateFilename"].is_null()) {
        auto const name = text_member("templateFilename");
        if (!name || (*name != "TEMPLATE.md" && *name != "WORKFLOW.md"))
            return std::unexpected(std::string(PATH_INVALID));
    }
    // Captured after the argument checks and before the work folder exists; everything that
    // follows is compared with this one snapshot.
    auto const captured = current_template_binding();
    if (!captured)
        return std::unexpected(captured.error());
    auto work = make_local_work_folder("authoring-validation", "candidate");
    if (!work)
        return std::unexpected(std::move(work.error()));
    auto const& folder = (*work)->path();
    // Used for both requests, so "prepare" and "digest" differ only in their phase and name the
    // same operationRoot and candidate.
    auto const params = [&](std::string_view phase) {
        return Json { { "phase", phase }, { "operationRoot", utf8::lossy(folder.native()) },
            { "sourceTemplateId", Json(optional_id_json(source_template_id)) },
            { "sourceTemplateInstanceId", Json(optional_id_json(source_template_instance_id)) },
            { "candidate", candidate } };
    };
    auto const prepared = request_template_control(environment.control, AUTHORING_VALIDATE, params("prepare"));
    if (!prepared)
        return std::unexpected(prepared.error());
    auto const skills = prepared->is_object() ? prepared->find("skills") : prepared->end();
    if (!prepared->is_object() || skills == prepared->end() || !skills->is_array())
        return std::unexpected(std::string(MANIFEST_INVALID));
    // Must live until the build returns: the builder and its skill verifier both receive this
    // map's address.
    auto const proofs = skill_proofs_from_list(*skills);
    if (auto same = still_prepared_for(*captured); !same)
        return std::unexpected(std::move(same.error()));
    // Fills the "candidate" folder that the build below takes as its template_dir, so it has to
    // succeed first.
    if (auto assembled = assemble_template_candidate(environment.authorize_attachment, (*work)->held(), candidate); !assembled)
        return std::unexpected(std::move(assembled.error()));
    if (auto same = still_prepared_for(*captured); !same)
        return std::unexpected(std::move(same.error()));
    std::string const archive_name(LOCAL_PREPARE_ARCHIVE);
    // NB: The candidate is read by path from the held folder's descriptor, never by the work folder's path.
    auto const built = build_v2_archive({ .template_dir = (*work)->held().anchored_path() / "candidate",
        .archive_folder = (*work)->held(),
        .archive_name = archive_name,
        .work_folder = (*work)->held(),
        .export_time = now_ms(),
        .app_version = std::string(app_context::VERSION),
        .source_local_template_id = source_template_id,
        .existing_skills = &proofs,
        .connector_verifier = environment.verifiers.connector,
        .skill_verifier = skill_verifier_with_proofs(environment.verifiers.skill, &proofs) });
    if (!built)
        return std::unexpected(built.error());
    // Sent only once the archive has been built and verified, while the work folder still exists.
    auto digest_reply = request_template_control(environment.control, AUTHORING_VALIDATE, params("digest"));
    if (!digest_reply)
        return std::unexpected(digest_reply.error());
    if (auto same = still_prepared_for(*captured); !same)
        return std::unexpected(std::move(same.error()));
    // A null reply is taken as an empty object, so the answer then carries just the three counts.
    // Any other non-object is refused below.
    if (digest_reply->is_null())
        *digest_reply = Json::object();
    if (!digest_reply->is_object())
        return std::unexpected(std::string(MANIFEST_INVALID));
    // The compressed size is read from the archive's entry in the held folder, while the other two
    // counts come from the build result. The assignments below replace members of the same name in
    // the Gateway's reply.
    auto const archive_info = (*work)->held().entry_info(archive_name);
    if (!archive_info || archive_info->kind != file_system::EntryKind::RegularFile)
        return std::unexpected(std::string(STAGE_FAILED));
    (*digest_reply)["fileCount"] = built->file_count;
    (*digest_reply)["extractedBytes"] = built->extracted_bytes;
    (*digest_reply)["compressedBytes"] = archive_info->size;
    return OrderedJson(*digest_reply);
}

// The binding is compared before staging, so an archive built for a previous identity is not
// staged, and again afterwards, so its record is not returned if the identity changed meanwhile.
std::expected<ManagedTemplatePackage, std::string> build_and_stage_archive(LocalPrepareEnvironment const& environment,
    TemplateBinding const& captured, fs::path const& template_dir, file_system::HeldFolder const& folder,
    std::string const& template_id, SkillProofs const& proofs)
{
    std::string const archive_name(LOCAL_PREPARE_ARCHIVE);
    auto const built = build_v2_archive({ .template_dir = template_dir,
        .archive_folder = folder,
        .archive_name = archive_name,
        .work_folder = folder,
        .export_time = now_ms(),
        .app_version = std::string(app_context::VERSION),
        .source_local_template_id = template_id,
        .existing_skills = &proofs,
        .connector_verifier = environment.verifiers.connector,
        .skill_verifier = skill_verifier_with_proofs(environment.verifiers.skill, &proofs) });
    if (!built)
        return std::unexpected(built.error());
    if (auto same = still_prepared_for(captured); !same)
        return std::unexpected(std::move(same.error()));
    // Valid only while the caller keeps the work folder, so staging has to finish before this
    // function returns.
    auto const archive = folder.anchored_path() / archive_name;
    auto staged = verify_and_stage_v2_with_limits(environment.app, environment.broker, archive, package::limits::PackageLimits {});
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    if (auto same = still_prepared_for(captured); !same)
        return std::unexpected(std::move(same.error()));
    return std::move(*staged);
}

} // namespace

std::expected<ManagedTemplatePackage, std::string> prepare_local_template_source(
    LocalPrepareEnvironment const& environment, std::string template_id)
{
    // Checked before the id is joined to the template root below.
    if (!package::package_path::valid_template_directory_id(template_id))
        return std::unexpected(std::string(PATH_INVALID));
    auto const captured = current_template_binding();
    if (!captured)
        return std::unexpected(captured.error());
    auto const template_dir = captured->root / template_id;
    // An early refusal, before any folder or Gateway request. The builder repeats this check
    // before and after its copy, which covers a transaction that begins later.
    if (auto free = ensure_no_authoring_transaction(template_dir); !free)
        return std::unexpected(std::move(free.error()));
    // A failed lookup, a missing entry and an entry of the wrong kind all give the same
    // invalid-reference error. A directory without a regular template-dependencies.json is refused
    // here too.
    auto const kind = file_system::entry_kind(template_dir);
    auto const manifest = file_system::entry_kind(template_dir / "template-dependencies.json");
    if (!kind || *kind != file_system::EntryKind::Directory || !manifest
        || *manifest != file_system::EntryKind::RegularFile)
        return std::unexpected(std::string(LOCAL_PREPARE_REF_INVALID));
    auto work = make_local_work_folder("local-prepare", "local");
    if (!work)
        return std::unexpected(std::move(work.error()));
    auto const& folder = (*work)->path();

    Json params { { "phase", "existing" }, { "operationRoot", utf8::lossy(folder.native()) },
        { "sourceTemplateId", template_id } };
    auto const reply = request_template_control(environment.control, AUTHORING_VALIDATE, std::move(params));
    if (!reply)
        return std::unexpected(reply.error());
    if (auto same = still_prepared_for(*captured); !same)
        return std::unexpected(std::move(same.error()));
    // Needed before the build, and kept in this scope because the file step below refers to it.
    auto const proofs = existing_skills_from(*reply);
    if (!proofs)
        return std::unexpected(proofs.error());
    // Starts as a failure, so a run_file_work that returns without running the step gives
    // STAGE_FAILED.
    std::expected<ManagedTemplatePackage, std::string> staged = std::unexpected(std::string(STAGE_FAILED));
    // Captures locals by reference, including the work folder and the proofs. Whatever runs it
    // must finish before returning, or the step would use objects that are already destroyed.
    auto const build_and_stage = [&] {
        staged = build_and_stage_archive(environment, *captured, template_dir, (*work)->held(), template_id, *proofs);
    };
    // Calling an empty std::function would throw, hence the test.
    if (environment.run_file_work)
        environment.run_file_work(build_and_stage);
    else
        build_and_stage();
    return staged;
}

std::expected<OrderedJson, std::string> template_package_broker_prepare_local_v2(
    LocalPrepareEnvironment const& environment, std::optional<std::string> const& source_template_id,
    std::optional<std::string> const& source_template_instance_id, std::optional<Json> const& candidate)
{
    // A JSON null counts as no candidate. When both a candidate and a source id are given, the
    // candidate form wins, and the id only accompanies it to the Gateway and the builder.
    if (candidate && !candidate->is_null())
        return prepare_candidate(environment, source_template_id, source_template_instance_id, *candidate);
    if (!source_template_id)
        return std::unexpected(std::string(LOCAL_PREPARE_REF_INVALID));
    auto staged = prepare_local_template_source(environment, *source_template_id);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    return to_json(*staged);
}

} // namespace template_package_broker
