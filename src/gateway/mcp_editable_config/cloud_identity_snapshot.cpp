#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <utility>

namespace mcp_editable_config {

namespace {

using Outcome = std::expected<void, std::string>;

Outcome failure(std::string_view text) { return std::unexpected(std::string(text)); }

std::optional<std::uint64_t> positive_revision(Json const& config)
{
    auto const found = config.find("cloudIdentityRevision");
    if (found == config.end())
        return std::nullopt;
    // Only integers: a fraction, an exponent or a digit string is not a revision. The parser stores every
    // non-negative integer as unsigned; a value built in code may be a signed one.
    if (found->is_number_unsigned()) {
        auto const value = found->get<std::uint64_t>();
        return value == 0 ? std::nullopt : std::optional(value);
    }
    if (found->is_number_integer() && found->get<std::int64_t>() > 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

// Runs the step under the lock; a poisoned lock leaves the state alone and reports itself.
template <class Step>
auto under_lock(CloudIdentityCell& cell, Step&& step) -> std::invoke_result_t<Step, CloudIdentityState&>
{
    auto result = cell.with_locked(std::forward<Step>(step));
    if (!result)
        return std::unexpected(std::string(IDENTITY_LOCK_UNAVAILABLE));
    return std::move(*result);
}

Outcome begin_in(CloudIdentityState& state, CloudIdentitySnapshot& next)
{
    if (state.pending) {
        if (*state.pending == next)
            return {};
        if (state.pending->cloud_identity_revision >= next.cloud_identity_revision)
            return failure(TRANSITION_STALE);
    }
    if (state.aborted) {
        // A retry of the aborted revision is accepted whatever else it carries; the committed one is not asked.
        if (state.aborted->cloud_identity_revision > next.cloud_identity_revision)
            return failure(TRANSITION_STALE);
    } else if (state.committed) {
        if (!state.pending && *state.committed == next)
            return {};
        if (state.committed->cloud_identity_revision >= next.cloud_identity_revision)
            return failure(TRANSITION_STALE);
    }
    state.pending = std::move(next);
    state.aborted.reset();
    return {};
}

Outcome confirm_in(CloudIdentityState& state, CloudIdentitySnapshot const& snapshot)
{
    if (state.pending && *state.pending == snapshot) {
        state.committed = std::move(state.pending);
        state.pending.reset();
        state.aborted.reset();
        return {};
    }
    if (state.aborted) {
        // The Gateway committed after the transition was given up: it shares this identity after all.
        if (*state.aborted != snapshot)
            return failure(CONFIRMATION_MISMATCH);
        state.committed = std::move(state.aborted);
        state.aborted.reset();
        return {};
    }
    if (!state.pending && state.committed && *state.committed == snapshot)
        return {};
    return failure(CONFIRMATION_MISMATCH);
}

} // namespace

Json to_json(CloudIdentitySnapshot const& snapshot)
{
    return Json {
        { "cloudIdentityRevision", snapshot.cloud_identity_revision },
        { "cloudAuthPhase", snapshot.cloud_auth_phase },
        { "cloudExternalUserId", snapshot.cloud_external_user_id },
        { "cloudCompanyId", snapshot.cloud_company_id },
    };
}

CloudIdentityCell& cloud_identity_snapshot_state()
{
    // NB: Never destroyed: pool threads may still read the identity while the process exits.
    static auto& CLOUD_IDENTITY_SNAPSHOT = *new CloudIdentityCell;
    return CLOUD_IDENTITY_SNAPSHOT;
}

std::expected<std::string, std::string> required_string(Json const& object, std::string_view key)
{
    auto const found = object.is_object() ? object.find(key) : object.end();
    if (found == object.end() || !found->is_string())
        return std::unexpected(str_cat(key, MUST_BE_A_STRING));
    return std::string(string_utils::trim_white_space(found->get_ref<std::string const&>()));
}

std::expected<CloudIdentitySnapshot, std::string> parse_cloud_identity_snapshot(Json const& config)
{
    if (!config.is_object())
        return std::unexpected(std::string(REVISION_NOT_POSITIVE));
    auto const revision = positive_revision(config);
    if (!revision)
        return std::unexpected(std::string(REVISION_NOT_POSITIVE));
    auto phase = required_string(config, "cloudAuthPhase");
    if (!phase)
        return std::unexpected(std::move(phase.error()));
    if (phase->empty())
        return std::unexpected(std::string(AUTH_PHASE_REQUIRED));
    auto user = required_string(config, "cloudExternalUserId");
    if (!user)
        return std::unexpected(std::move(user.error()));
    auto company = required_string(config, "cloudCompanyId");
    if (!company)
        return std::unexpected(std::move(company.error()));
    return CloudIdentitySnapshot {
        .cloud_identity_revision = *revision,
        .cloud_auth_phase = std::move(*phase),
        .cloud_external_user_id = std::move(*user),
        .cloud_company_id = std::move(*company),
    };
}

std::expected<void, std::string> begin_cloud_identity_transition(
    CloudIdentitySnapshot snapshot, CloudIdentityCell& cell)
{
    return under_lock(cell, [&](CloudIdentityState& state) { return begin_in(state, snapshot); });
}

std::expected<void, std::string> confirm_cloud_identity_transition(
    CloudIdentitySnapshot const& snapshot, CloudIdentityCell& cell)
{
    return under_lock(cell, [&](CloudIdentityState& state) { return confirm_in(state, snapshot); });
}

std::expected<void, std::string> abort_cloud_identity_transition(
    CloudIdentitySnapshot const& snapshot, CloudIdentityCell& cell)
{
    return under_lock(cell, [&](CloudIdentityState& state) -> Outcome {
        if (!state.pending || *state.pending != snapshot)
            return failure(ABORT_MISMATCH);
        state.aborted = std::move(state.pending);
        state.pending.reset();
        return {};
    });
}

std::expected<CloudIdentitySnapshot, std::string> current_cloud_identity_snapshot(CloudIdentityCell& cell)
{
    return under_lock(cell, [](CloudIdentityState& state) -> std::expected<CloudIdentitySnapshot, std::string> {
        if (state.pending || state.aborted || !state.committed)
            return std::unexpected(std::string(NOT_READY_FOR_MCP));
        return *state.committed;
    });
}

std::expected<TemplateMaintenanceIdentity, std::string> current_template_maintenance_identity(
    CloudIdentityCell& cell)
{
    auto snapshot = current_cloud_identity_snapshot(cell);
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    if (snapshot->cloud_auth_phase != AUTHENTICATED_PHASE)
        return std::unexpected(std::string(NOT_READY_FOR_MAINTENANCE));
    return TemplateMaintenanceIdentity {
        .cloud_identity_revision = snapshot->cloud_identity_revision,
        .cloud_external_user_id = std::move(snapshot->cloud_external_user_id),
        .cloud_company_id = std::move(snapshot->cloud_company_id),
    };
}

} // namespace mcp_editable_config
