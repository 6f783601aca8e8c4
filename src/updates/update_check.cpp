/*
 * Runs one update check from end to end. check_for_update asks the resolver for a decision,
 * fetches and reads the metadata document it names, compares the two and only then fills the
 * payload, which to_json turns into the page's object. The shared update source is cleared at the
 * start and set again after the last test, so later steps do not act on a decision that failed.
 * Every failure is logged and returned as text.
 */
#include "updates/update_check.h"

#include "logging/log_writer.h"
#include "logging/stderr_line.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "updates/fetch_remote_text.h"
#include "updates/release_metadata.h"

#include <cstdio>

namespace updates {

namespace {

OrderedJson check_optional_json(std::optional<std::string> const& value) { return value ? OrderedJson(*value) : OrderedJson(); }

std::unexpected<std::string> check_failed(std::string message)
{
    // Logged before the move; the other way round the log would get a moved-from string.
    logging::log_update_error(message);
    return std::unexpected(std::move(message));
}

// The fetch and parse failures also print a line of their own, as the updater's console trail.
std::unexpected<std::string> check_failed_loudly(std::string message)
{
    logging::write_stderr_line(str_cat("[update] ", message));
    return check_failed(std::move(message));
}

// Compares what the resolver announced with what the document says and stops at the first
// difference. `version` is already trimmed by pick_release_version, so only the resolver's side is
// trimmed here. Checksum and size count only when the resolver gives them, and are then held
// against the first artifact alone.
std::expected<void, std::string> check_cross_check(UpdateResolverResponse const& resolver, LocalReleaseMetadata const& metadata,
                                             std::string const& version)
{
    if (string_utils::trim_white_space(resolver.version) != version)
        return std::unexpected("check_for_update resolver/meta version mismatch");
    LocalReleaseArtifact const* first = metadata.artifacts.empty() ? nullptr : &metadata.artifacts.front();
    // value_or("") folds an absent checksum into an empty one, so neither asks for a comparison.
    // Once the resolver gives one, a document without artifacts or without a checksum is a
    // mismatch; letter case is not, so "AB12" agrees with "ab12".
    if (auto const expected = string_utils::non_empty_string(resolver.artifact_sha256.value_or(""))) {
        auto const actual = first ? string_utils::non_empty_string(first->sha256.value_or("")) : std::nullopt;
        if (!actual || !ascii::equals_ignoring_case(*actual, *expected))
            return std::unexpected("check_for_update resolver/meta artifact sha256 mismatch");
    }
    if (resolver.artifact_size) {
        // The two optionals are compared whole, so a size of 1000 against a document that leaves
        // its size out is a mismatch too.
        if (!first || first->size != resolver.artifact_size)
            return std::unexpected("check_for_update resolver/meta artifact size mismatch");
    }
    return {};
}

} // namespace

OrderedJson to_json(UpdateCheckPayload const& payload)
{
    OrderedJson out = OrderedJson::object();
    out["version"] = payload.version;
    out["notes"] = payload.notes;
    out["baseVersion"] = payload.base_version;
    out["buildVersion"] = payload.build_version;
    out["publishedAt"] = payload.published_at;
    out["artifactPath"] = check_optional_json(payload.artifact_path);
    out["decisionId"] = check_optional_json(payload.decision_id);
    out["channel"] = check_optional_json(payload.channel);
    out["downloadPageUrl"] = check_optional_json(payload.download_page_url);
    out["releasePageUrl"] = check_optional_json(payload.release_page_url);
    out["websiteUrl"] = check_optional_json(payload.website_url);
    out["documentationUrl"] = check_optional_json(payload.documentation_url);
    out["updateAvailable"] = payload.update_available;
    out["mandatory"] = payload.mandatory;
    out["minSupportedVersion"] = check_optional_json(payload.min_supported_version);
    return out;
}

std::expected<UpdateCheckPayload, std::string> check_for_update(
    std::optional<std::string_view> base_url, std::optional<std::string_view> flavor,
    std::optional<std::string_view> auth_token, std::optional<std::string_view> current_version,
    ResolverSeams const& seams)
{
    // Cleared before the first request, so the early returns below do not leave the release of an
    // earlier check in place.
    set_resolved_update_source(std::nullopt);
    // A missing flavor means "personal"; a missing base URL goes on as an empty text for the
    // resolver to judge.
    auto resolved = resolve_update_source(base_url.value_or(""), flavor.value_or("personal"), auth_token,
                                          current_version, seams);
    if (!resolved)
        return check_failed(str_cat("check_for_update resolver error: ", resolved.error()));
    // Both names refer into `resolved`, which lives to the end of the function, so `source` can
    // still be copied into the slot after the payload has used it.
    auto& [source, resolver] = *resolved;
    logging::log_update_info(str_cat("check_for_update metadata_url=", url_for_log(source.meta_url)));

    auto text = fetch_remote_text(source.meta_url, seams.timing);
    if (!text)
        return check_failed_loudly(str_cat("check_for_update fetch failed: ", text.error()));
    auto metadata = read_release_metadata(*text);
    if (!metadata)
        return check_failed_loudly(str_cat("check_for_update parse failed: ", metadata.error()));
    auto const version = pick_release_version(*metadata);
    if (!version)
        return check_failed_loudly("check_for_update parse failed: version is empty");
    if (auto agreed = check_cross_check(resolver, *metadata, *version); !agreed)
        return check_failed(std::move(agreed.error()));

    // For the date the document comes first, then the resolver, then an empty text; the base
    // version falls back to the release version. The availability and mandatory flags are the
    // resolver's alone, so an answer that offers no update is still a success and still stores its
    // source.
    UpdateCheckPayload payload{
        .version = *version,
        .notes = pick_release_notes(*metadata).value_or(std::string(DEFAULT_RELEASE_NOTES)),
        .base_version = string_utils::non_empty_string(metadata->base_version).value_or(*version),
        .build_version = metadata->build_version,
        .published_at = string_utils::non_empty_string(metadata->published_at)
                            .value_or(string_utils::non_empty_string(resolver.published_at.value_or("")).value_or("")),
        .artifact_path = first_artifact_path(*metadata),
        .decision_id = source.decision_id,
        .channel = source.channel,
        .download_page_url = source.download_page_url,
        .release_page_url = string_utils::non_empty_string(resolver.release_page_url.value_or("")),
        .website_url = source.website_url,
        .documentation_url = source.documentation_url,
        .update_available = resolver.update_available,
        .mandatory = resolver.mandatory,
        .min_supported_version = string_utils::non_empty_string(resolver.min_supported_version.value_or("")),
    };
    // Set last, when nothing can fail any more: active_update_metadata_url hands this address to
    // whoever asks next.
    set_resolved_update_source(source);
    logging::log_update_info(str_cat("check_for_update found version=", payload.version,
                                     " buildVersion=", payload.build_version,
                                     " artifactPath=", payload.artifact_path.value_or(""),
                                     " decisionId=", payload.decision_id.value_or(""),
                                     " channel=", payload.channel.value_or("")));
    return payload;
}

} // namespace updates
