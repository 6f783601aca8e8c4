/*
 * Answers each request with exactly one call into the identity or broker code and shapes the
 * outcome as JSON. run_op looks the name up in a table built on first use; the entry reads its
 * arguments, makes the call and passes the std::expected to a reply helper, which moves the error
 * text out or builds the value. The entries keep nothing themselves, but the state and registries
 * behind them outlive a request, so the order of requests matters: publish_ref_take depends on
 * what earlier publish_ref_register requests left in the registry.
 */
#include "probe_ops.h"

#include "gateway/file_selection_broker/control_frames.h"
#include "gateway/file_selection_broker/package_selection.h"
#include "gateway/file_selection_broker/publish_ref_registry.h"
#include "gateway/file_selection_broker/source_file_ref.h"
#include "gateway/file_selection_broker/source_ref_registry.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "gateway/mcp_editable_config/oauth_client_summary.h"
#include "probe-lines/probe_lines.h"
#include "support/utf8.h"

#include <map>
#include <optional>

namespace identity_probe {

namespace {

namespace broker = file_selection_broker;
namespace config = mcp_editable_config;

using Result = probe_lines::OpResult;
using probe_lines::arg;
using probe_lines::BadArgument;
using probe_lines::optional_u64_arg;
using probe_lines::text_arg;
using probe_lines::u64_arg;

// For calls where only success or failure matters: whatever the outcome holds is dropped and
// `value` is answered, null unless the caller passes something else. Because the held value is
// never read, T may also be void.
template <class T>
Result done(std::expected<T, std::string> outcome, OrderedJson value = nullptr)
{
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return value;
}

// A native path is raw bytes and need not be UTF-8, but JSON text must be. The conversion is
// lossy, so a file name that is not UTF-8 may come back spelled differently from the one on disk.
std::string path_text(std::filesystem::path const& path) { return utf8::lossy(path.native()); }

// The whole argument object is the snapshot, not a member of it. A snapshot that does not parse is
// a bad argument and is thrown, so it never reaches the reply helpers; their error text comes from
// the identity call itself.
config::CloudIdentitySnapshot snapshot_arg(Json const& args)
{
    auto snapshot = config::parse_cloud_identity_snapshot(args);
    if (!snapshot)
        throw BadArgument { std::move(snapshot.error()) };
    return std::move(*snapshot);
}

// The reply is an array, so its order is the contract: revision, then external user id, then
// company id. It is a template so that both current-identity calls can share it, whatever type
// each returns, as long as these three members exist.
template <class Identity>
Result identity_triple(std::expected<Identity, std::string> identity)
{
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    return OrderedJson::array(
        { identity->cloud_identity_revision, identity->cloud_external_user_id, identity->cloud_company_id });
}

// Shared by the skill and the connector op, so both answer with the same three keys.
template <class Prepared>
Result prepared_reply(std::expected<Prepared, std::string> prepared)
{
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    OrderedJson reply = OrderedJson::object();
    reply["selection"] = broker::to_ordered_json(prepared->selection);
    reply["frame"] = OrderedJson(prepared->frame);
    reply["expiresAt"] = prepared->expires_at;
    return reply;
}

// Unlike done, this keeps the value: the path itself is the answer.
Result path_reply(std::expected<std::filesystem::path, std::string> path)
{
    if (!path)
        return std::unexpected(std::move(path.error()));
    return path_text(*path);
}

probe_lines::OpTable const& ops()
{
    // The table is allocated once and never freed, so no destructor runs for it at exit and a late
    // lookup still finds it whole. The language makes the first initialisation safe when several
    // threads arrive together.
    static auto const& TABLE = *new probe_lines::OpTable {
        { "parse_cloud_identity_snapshot",
            [](Json const& args) -> Result { return OrderedJson(config::to_json(snapshot_arg(args))); } },
        { "begin_cloud_identity_transition",
            [](Json const& args) { return done(config::begin_cloud_identity_transition(snapshot_arg(args))); } },
        { "confirm_cloud_identity_transition",
            [](Json const& args) { return done(config::confirm_cloud_identity_transition(snapshot_arg(args))); } },
        { "abort_cloud_identity_transition",
            [](Json const& args) { return done(config::abort_cloud_identity_transition(snapshot_arg(args))); } },
        { "current_cloud_identity_snapshot",
            [](Json const&) { return identity_triple(config::current_cloud_identity_snapshot()); } },
        { "current_template_maintenance_identity",
            [](Json const&) { return identity_triple(config::current_template_maintenance_identity()); } },
        { "encode_identity_segment",
            [](Json const& args) -> Result {
                auto segment = config::encode_identity_segment(text_arg(args, "text"));
                if (!segment)
                    return std::unexpected(std::move(segment.error()));
                return *segment;
            } },
        { "current_user_template_root",
            [](Json const& args) { return path_reply(config::current_user_template_root(text_arg(args, "home"))); } },
        { "current_user_mcp_config_path",
            [](Json const& args) { return path_reply(config::current_user_mcp_config_path(text_arg(args, "home"))); } },
        { "read_pre_registered_oauth_client_summary",
            [](Json const& args) -> Result {
                // There are three outcomes: an error text, success without a summary, which is
                // answered as null, and success with one. That is why the value is unwrapped twice
                // below, first from the expected and then from the optional.
                auto summary = config::read_pre_registered_oauth_client_summary(
                    text_arg(args, "mcpJsonPath"), text_arg(args, "server"));
                if (!summary)
                    return std::unexpected(std::move(summary.error()));
                return *summary ? OrderedJson(config::to_json(**summary)) : OrderedJson(nullptr);
            } },
        { "generate_source_file_ref", [](Json const&) -> Result { return broker::generate_source_file_ref(); } },
        { "prepare_skill_package_selection",
            [](Json const& args) {
                // The current time is an argument here, as in the registry ops, so a script can
                // move past an expiry without waiting for it.
                return prepared_reply(
                    broker::prepare_skill_package_selection(text_arg(args, "path"), u64_arg(args, "now")));
            } },
        { "prepare_connector_package_selection",
            [](Json const& args) {
                return prepared_reply(
                    broker::prepare_connector_package_selection(text_arg(args, "path"), u64_arg(args, "now")));
            } },
        { "source_ref_register",
            [](Json const& args) {
                return done(broker::issued_source_ref_registry().register_ref(
                    text_arg(args, "ref"), u64_arg(args, "expiresAt"), u64_arg(args, "now")));
            } },
        { "source_ref_unregister",
            [](Json const& args) -> Result {
                // The reply is null either way and does not tell whether the ref was registered.
                broker::issued_source_ref_registry().unregister(text_arg(args, "ref"));
                return nullptr;
            } },
        { "publish_ref_register",
            [](Json const& args) {
                // In contrast to source_ref_register, a path goes in with the ref, and
                // publish_ref_take answers with a path.
                return done(broker::issued_package_publish_ref_registry().register_ref(text_arg(args, "ref"),
                    text_arg(args, "path"), u64_arg(args, "expiresAt"), u64_arg(args, "now")));
            } },
        { "publish_ref_take",
            [](Json const& args) {
                return path_reply(
                    broker::issued_package_publish_ref_registry().take(text_arg(args, "ref"), u64_arg(args, "now")));
            } },
        { "build_package_source_ref_control_frame",
            [](Json const& args) -> Result {
                return OrderedJson(broker::build_package_source_ref_control_frame(
                    text_arg(args, "ref"), text_arg(args, "path"), u64_arg(args, "expiresAt")));
            } },
        { "build_package_export_ref_control_frame",
            [](Json const& args) -> Result {
                return OrderedJson(broker::build_package_export_ref_control_frame(
                    text_arg(args, "ref"), text_arg(args, "path"), u64_arg(args, "expiresAt")));
            } },
        { "attach_enterprise_package_source",
            [](Json const& args) -> Result {
                // A copy, because the arguments are const and the attach call below changes the
                // frame in place; the changed copy is the answer.
                Json frame = arg(args, "frame");
                std::string const resource_id = text_arg(args, "resourceId");
                std::string const release_ref = text_arg(args, "releaseRef");
                std::string const digest = text_arg(args, "digest");
                // Only versionNo goes through the optional reader, so a request may leave it out.
                broker::attach_enterprise_package_source(frame,
                    { .resource_id = resource_id,
                        .release_ref = release_ref,
                        .package_digest = digest,
                        .installed_version_no = optional_u64_arg(args, "versionNo") });
                return OrderedJson(frame);
            } },
    };
    return TABLE;
}

} // namespace

std::expected<OrderedJson, std::string> run_op(std::string_view op, Json const& args)
{
    return probe_lines::run_table_op(ops(), op, args);
}

} // namespace identity_probe
