/*
 * Takes the connector packages a template's manifest lists through acceptance at the Gateway, in
 * two passes. The first pass offers a package, asks for its preview and checks the reply, for one
 * connector after another; the second commits those that still need consent. A bad reply for a
 * later package therefore stops the run before anything has been committed. Both passes hold to
 * one binding of template root and identity, captured at the start and compared again around the
 * requests, so a change of either ends the run with an error.
 */
#include "template_package_broker/connectors/connector_acceptance.h"

#include "gateway/file_selection_broker/package_selection.h"
#include "gateway/runtime/command_dispatch.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/connectors/connector_verification.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/template_binding.h"
#include "template_package_broker/foundation/regular_file_reads.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <utility>

namespace template_package_broker {

namespace {

using connectors::acceptance::AdmissionEntry;
using connectors::acceptance::Binding;
using connectors::acceptance::Preview;
using connectors::acceptance::RequiredConsent;

std::unexpected<std::string> acceptance_error(std::string_view code) { return std::unexpected(std::string(code)); }

// The root first, so a sign-out reads as the root's own text.
std::expected<void, std::string> recheck_binding(Binding const& binding)
{
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    // An unreadable root or identity passes on its own error; one that reads well but differs from
    // the captured value gives IDENTITY_CHANGED.
    if (*root != binding.template_root)
        return acceptance_error(IDENTITY_CHANGED);
    auto const identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return std::unexpected(identity.error());
    if (*identity != binding.identity)
        return acceptance_error(IDENTITY_CHANGED);
    return {};
}

// The key is looked up only after `contains`, because indexing a const object does not insert a
// missing key and needs it to be there.
bool acceptance_is_boolean(Json const& object, char const* key)
{
    return object.is_object() && object.contains(key) && object[key].is_boolean();
}

// Strict on type: a missing key, the number 1 or the string "true" all count as not true.
bool acceptance_is_true(Json const& object, char const* key) { return acceptance_is_boolean(object, key) && object[key].get<bool>(); }

bool acceptance_is_string(Json const& object, char const* key)
{
    return object.is_object() && object.contains(key) && object[key].is_string();
}

// A missing `requiredConsent` holds none of the three, so it fails like one missing a member.
std::expected<RequiredConsent, std::string> required_consent_of(Json const& result)
{
    // Both arms of the choice are const lvalues, so `consent` refers to the member or to NONE
    // without copying either.
    static Json const NONE = Json::object();
    auto const& consent = result.contains("requiredConsent") ? result["requiredConsent"] : NONE;
    if (!acceptance_is_boolean(consent, "acceptUnverifiedPublisher") || !acceptance_is_boolean(consent, "acceptExecutableCode")
        || !acceptance_is_boolean(consent, "acceptInsecureHttp"))
        return acceptance_error(CONNECTOR_VERIFY_FAILED);
    return RequiredConsent { consent["acceptUnverifiedPublisher"].get<bool>(), consent["acceptExecutableCode"].get<bool>(),
        consent["acceptInsecureHttp"].get<bool>() };
}

// The preview result, checked in a fixed order: the first fault names the code.
std::expected<std::pair<Preview, std::string>, std::string> read_preview_result(
    Json const& result, std::string const& expected_digest)
{
    // Passing this test also proves that `result` is an object, which the lookups below build on.
    if (!acceptance_is_true(result, "ok"))
        return acceptance_error(CONNECTOR_CONFIRMATION_FAILED);
    if (!acceptance_is_string(result, "packageDigest"))
        return acceptance_error(DIGEST_MISMATCH);
    // The reply gives the digest without its algorithm, so the prefix is added before comparing:
    // "ab12" is compared as "sha256:ab12" with the manifest's value.
    auto const digest = "sha256:" + result["packageDigest"].get<std::string>();
    if (auto same = require_connector_digest(digest, expected_digest); !same)
        return std::unexpected(std::move(same.error()));
    if (!acceptance_is_string(result, "acceptancePlanId"))
        return acceptance_error(CONNECTOR_VERIFY_FAILED);
    auto consent = required_consent_of(result);
    if (!consent)
        return std::unexpected(std::move(consent.error()));
    // Only the type is checked here. A false value is a valid preview, and `admit` decides from it
    // whether a commit is needed.
    if (!acceptance_is_boolean(result, "accepted"))
        return acceptance_error(CONNECTOR_VERIFY_FAILED);
    return std::pair { Preview { *consent, result["accepted"].get<bool>() }, result["acceptancePlanId"].get<std::string>() };
}

// The manifest, or nothing when the folder has none. Only "no such file" means none: any other failure of the look
// (a template path that is not a folder, no access), a link, a folder or more than 1 MiB is a manifest that
// cannot be trusted, and skipping the acceptance for it would let its connectors in unaccepted.
std::expected<std::optional<TemplateDependenciesManifestV1>, std::string> read_acceptance_manifest(
    std::filesystem::path const& template_dir)
{
    auto const path = template_dir / "template-dependencies.json";
    struct stat info {};
    // `lstat` looks at the link itself, so a dangling link is found here and refused below as not
    // regular; `stat` would report ENOENT, and the link would pass for a missing manifest.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::optional<TemplateDependenciesManifestV1>();
        return acceptance_error(MANIFEST_INVALID);
    }
    // A file of exactly the maximum size still passes; one byte more does not.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > MAX_DEPENDENCY_MANIFEST_BYTES)
        return acceptance_error(MANIFEST_INVALID);
    // The limit is given again because the file can be replaced or grow between the look above and
    // this read.
    auto const bytes = read_regular_no_follow(path, MAX_DEPENDENCY_MANIFEST_BYTES);
    if (!bytes)
        return acceptance_error(MANIFEST_INVALID);
    auto manifest = read_dependency_manifest(*bytes);
    if (!manifest)
        return acceptance_error(MANIFEST_INVALID);
    return std::optional<TemplateDependenciesManifestV1>(std::move(*manifest));
}

// Without an id this selects the connectors in the manifest; with one, a dependency of another
// kind is not selected even if its id matches.
bool acceptance_selects(TemplateDependencyFileV1 const& entry, std::optional<std::string_view> dependency_id)
{
    return entry.kind == "connector" && (!dependency_id || entry.id == *dependency_id);
}

// Offers one connector package and asks for its preview; the result is the Gateway's, unchecked.
std::expected<std::pair<Json, std::string>, std::string> request_connector_preview(TemplateGateway const& gateway,
    std::filesystem::path const& template_dir, TemplateDependencyFileV1 const& entry)
{
    // The id becomes a folder name here, so the caller must have checked it with
    // `valid_dependency_id` first.
    auto const package = template_dir / "dependencies" / entry.id / "package.kelvo-connector";
    auto prepared = file_selection_broker::prepare_connector_package_selection(package, now_ms());
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    if (!gateway.state)
        return acceptance_error(CONNECTOR_VERIFIER_UNAVAILABLE);
    // Copied, since the same reference is needed for the preview request and again for the commit.
    // The frame is dispatched before the request that names it.
    auto reference = prepared->selection.source_file_ref;
    // The queue's own reason is not passed on: to the caller the Gateway is simply not there.
    if (!gateway_runtime::dispatch_gateway_frame(*gateway.state, std::move(prepared->frame)))
        return acceptance_error(CONNECTOR_VERIFIER_UNAVAILABLE);
    // Dereferenced without a test: the caller has already refused entries that have no digest.
    Json params { { "sourceFileRef", reference }, { "expectedPackageDigest", *entry.package_digest } };
    auto result = request_template_control(gateway.control_port(), "template.connector.acceptance.preview", std::move(params));
    if (!result)
        return std::unexpected(std::move(result.error()));
    return std::pair { std::move(*result), std::move(reference) };
}

// Sends back exactly the consents the preview asked for, under the same file reference, digest and
// plan id. If only executable code needed consent, the three flags go out as false, true, false.
std::expected<void, std::string> commit_connector_acceptance(
    TemplateGateway const& gateway, Preview const& preview, AdmissionEntry const& entry)
{
    auto const& consent = preview.required_consent;
    Json params { { "sourceFileRef", entry.source_file_ref }, { "expectedPackageDigest", entry.expected_package_digest },
        { "acceptancePlanId", entry.acceptance_plan_id },
        { "consent",
            { { "acceptUnverifiedPublisher", consent.accept_unverified_publisher },
                { "acceptExecutableCode", consent.accept_executable_code },
                { "acceptInsecureHttp", consent.accept_insecure_http } } } };
    auto const result = request_template_control(gateway.control_port(), "template.connector.acceptance.commit", std::move(params));
    if (!result)
        return std::unexpected(result.error());
    // Both flags are needed: a reply with `ok` true and `accepted` false is a failed confirmation.
    if (!acceptance_is_true(*result, "ok") || !acceptance_is_true(*result, "accepted"))
        return acceptance_error(CONNECTOR_CONFIRMATION_FAILED);
    return {};
}

} // namespace

namespace connectors::acceptance {

// `previews` and `entries` run in parallel: the same index must mean the same package in both,
// because a preview's consents are committed with the entry at its index.
std::expected<void, std::string> admit(std::vector<Preview> const& previews, bool allow_confirmation,
    std::vector<AdmissionEntry> const& entries, TemplateGateway const& gateway, Binding const& binding)
{
    if (auto current = recheck_binding(binding); !current)
        return current;
    std::vector<std::size_t> selected;
    for (std::size_t index = 0; index < previews.size() && index < entries.size(); ++index) {
        // A package already accepted, or one that requires no consent, is passed over and gets no
        // commit.
        if (!previews[index].accepted && previews[index].required_consent.any())
            selected.push_back(index);
    }
    if (selected.empty())
        return {};
    // Decided before the first commit, so a run that may not confirm leaves nothing committed.
    if (!allow_confirmation)
        return acceptance_error(CONNECTOR_CONFIRMATION_REQUIRED);
    if (auto current = recheck_binding(binding); !current)
        return current;
    for (auto const index : selected) {
        // Repeated for each package, as the root or identity can change while the previous commit
        // is waiting. Commits are not undone here: if the second of three fails, the first stays
        // sent and the third is not tried.
        if (auto current = recheck_binding(binding); !current)
            return current;
        if (auto committed = commit_connector_acceptance(gateway, previews[index], entries[index]); !committed)
            return committed;
    }
    // Catches a change during the last commit, so the caller gets an error even though the commits
    // went through.
    return recheck_binding(binding);
}

} // namespace connectors::acceptance

std::expected<void, std::string> accept_connectors_through(TemplateGateway const& gateway,
    std::filesystem::path const& template_dir, bool allow_confirmation, std::optional<std::string_view> dependency_id)
{
    // Captured before the manifest is read, so that the later checks cover the whole run.
    auto bound = current_root_and_identity();
    if (!bound)
        return std::unexpected(std::move(bound.error()));
    Binding const binding { std::move(bound->root), std::move(bound->identity) };

    auto const manifest = read_acceptance_manifest(template_dir);
    if (!manifest)
        return std::unexpected(manifest.error());
    // No manifest is a success, even when a particular dependency was asked for.
    if (!*manifest)
        return {};
    auto const& dependencies = (*manifest)->dependencies;
    // A named connector that the manifest lacks is an error. Without a name, a manifest with no
    // connectors goes on to `admit` with empty lists, which succeeds if the binding still holds.
    if (dependency_id
        && std::none_of(dependencies.begin(), dependencies.end(),
            [&](auto const& entry) { return acceptance_selects(entry, dependency_id); }))
        return acceptance_error(MANIFEST_INVALID);

    std::vector<Preview> previews;
    std::vector<AdmissionEntry> entries;
    for (auto const& entry : dependencies) {
        if (!acceptance_selects(entry, dependency_id))
            continue;
        if (auto current = recheck_binding(binding); !current)
            return current;
        // Must come before the preview request, which builds the package path from this id.
        if (!valid_dependency_id(entry.id, "connector"))
            return acceptance_error(PATH_INVALID);
        if (!entry.package_digest)
            return acceptance_error(MANIFEST_INVALID);
        auto previewed = request_connector_preview(gateway, template_dir, entry);
        if (!previewed)
            return std::unexpected(std::move(previewed.error()));
        auto checked = read_preview_result(previewed->first, *entry.package_digest);
        if (!checked)
            return std::unexpected(std::move(checked.error()));
        // Both lists grow together and only after the reply has passed its checks, which keeps
        // their indexes in step for `admit`.
        previews.push_back(checked->first);
        entries.push_back({ std::move(previewed->second), *entry.package_digest, std::move(checked->second) });
    }
    return connectors::acceptance::admit(previews, allow_confirmation, entries, gateway, binding);
}

std::expected<void, std::string> accept_template_connector_packages_for(shell::AppHandle& app,
    std::filesystem::path const& template_dir, bool allow_confirmation, std::optional<std::string_view> dependency_id)
{
    return accept_connectors_through(template_gateway(app), template_dir, allow_confirmation, dependency_id);
}

// Leaves out the dependency id, so the default declared for that parameter applies.
std::expected<void, std::string> accept_template_connector_packages(
    shell::AppHandle& app, std::filesystem::path const& template_dir, bool allow_confirmation)
{
    return accept_template_connector_packages_for(app, template_dir, allow_confirmation);
}

} // namespace template_package_broker
