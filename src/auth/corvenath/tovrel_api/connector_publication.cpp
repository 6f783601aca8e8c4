/*
 * Runs a connector publication as one straight sequence in publish, shared by the two entry
 * points, which differ in the fields they check and in the PublicationKind they pass. The first
 * failure returns its error and no later request is sent. The session identifier read from the
 * first reply links the requests: it stands in the path of the second and in the body of the
 * third. The steps share one header set through PublicationStep, and post_step replaces its
 * idempotency key before each send, so the steps must run one after another.
 */
#include "auth/corvenath/tovrel_api/connector_publication.h"

#include "auth/corvenath/session_call.h"
#include "auth/corvenath/tovrel_allow_lists.h"
#include "auth/corvenath/tovrel_api/json_proxies.h"
#include "auth/corvenath/tovrel_api/tovrel_call.h"
#include "auth/corvenath/tovrel_skill_package.h"
#include "gateway/file_selection_broker/publish_ref_registry.h"
#include "file_system/file_system_read.h"
#include "support/base64.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace auth_corvenath {

namespace {

// Selects three things in publish: the prefix of the idempotency keys, the path of the last
// request and the fields of its body.
enum class PublicationKind { NewConnector, NewVersion };

std::uint64_t publication_now_ms()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, and casting -1 to unsigned would give
    // 18446744073709551615, a time far in the future; zero is used instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Deletes the taken file when the publication ends, whatever its outcome.
class TakenExportFile {
public:
    explicit TakenExportFile(std::filesystem::path path) : m_path(std::move(path)) {}
    ~TakenExportFile()
    {
        // The overload with an error code reports failure without throwing a filesystem error. A
        // destructor is noexcept by default, so an exception leaving it would end the process.
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored); // a file that cannot go is left; the reference is spent anyway
    }
    // Two copies would both delete the same path. Declaring these also removes the implicit moves,
    // so the file stays tied to the scope that took it.
    TakenExportFile(TakenExportFile const&) = delete;
    TakenExportFile& operator=(TakenExportFile const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::expected<std::string, std::string> read_export_package(std::filesystem::path const& path)
{
    auto bytes = file_system::read_regular_file_through_links(path, CONNECTOR_EXPORT_SIZE_LIMIT);
    // Separates a file that could not be reached from one that is no usable package. System errors
    // mean unavailable, except EISDIR: a directory falls through to the next test and is reported
    // as invalid, like an empty file or the other refusals.
    if (!bytes && bytes.error().refusal == file_system::ReadRefusal::System && bytes.error().system.error_number != EISDIR)
        return std::unexpected(std::string("connector.publish_export_unavailable"));
    if (!bytes || bytes->empty())
        return std::unexpected(std::string("connector.publish_export_invalid"));
    return std::move(*bytes);
}

// The upload session identifier of the first reply: "upload_session_id", or "id" only when that is absent; a
// non-empty string that is a lineage reference, so that it can stand as one path segment.
std::optional<std::string> upload_session_id(Json const& reply, TovrelRequestRules const& rules)
{
    if (!reply.is_object())
        return std::nullopt;
    auto found = reply.find("upload_session_id");
    // The fallback depends on the key being absent, not on its value: {"upload_session_id": null,
    // "id": "a1"} gives no identifier, because the null is found first and then fails the string
    // test.
    if (found == reply.end())
        found = reply.find("id");
    if (found == reply.end() || !found->is_string())
        return std::nullopt;
    auto const& id = found->get_ref<std::string const&>();
    // An identifier with surrounding white space is refused, not trimmed, so the value sent on is
    // exactly the one the service issued.
    if (id.empty() || id != trimmed(id) || !rules.connector_lineage_ref(id))
        return std::nullopt;
    return id;
}

// Holds references only, so it must not outlive the locals of publish. The headers reference is
// not const, which lets post_step change the shared set through a const step.
struct PublicationStep {
    ConnectorPublication const& publication;
    ForwardedHeaders& headers;
    TovrelRequestRules const& rules;
};

std::expected<Json, std::string> post_step(PublicationStep const& step, std::string const& idempotency_key,
                                           std::string path, Json body)
{
    // Assigning by name overwrites the key of the step before, so the shared set holds one key at
    // a time.
    step.headers["Idempotency-Key"] = idempotency_key;
    // Going through the proxy applies its token, path and method checks to each step. As a POST,
    // each step also gets the proxy's write budget of 300 seconds for itself, not a share of one
    // total.
    return corvenath_tovrel_connector_json(
        TovrelJsonRequest{
            .base = step.publication.base,
            .token = step.publication.token,
            .path = std::move(path),
            .method = "POST",
            .headers = step.headers,
            .body = std::move(body),
            .execution_id = step.publication.execution_id,
        },
        step.rules);
}

Json final_body(ConnectorPublication const& publication, PublicationKind kind, std::string const& session_id)
{
    // A missing summary is sent as an empty string, so the field is present in the body either
    // way.
    Json body{
        {"summary", trimmed(publication.summary.value_or(""))},
        {"title", trimmed(publication.title)},
        {"upload_session_id", session_id},
    };
    if (kind == PublicationKind::NewConnector) {
        body["space_id"] = trimmed(publication.space_id);
        return body;
    }
    // These fields belong to a new version only. An empty base version passes the entry point's
    // check and is sent as an empty string.
    body["base_live_version_id"] = trimmed(publication.base_live_version_id);
    body["change_log"] = trimmed(publication.change_log.value_or(""));
    body["expected_resource_revision"] = publication.expected_resource_revision;
    return body;
}

std::expected<Json, std::string> publish(ConnectorPublication const& publication, PublicationKind kind,
                                         file_selection_broker::PackagePublishRefRegistry& registry,
                                         TovrelRequestRules const& rules)
{
    // The trimmed form serves both the registry lookup and the idempotency keys, so white space
    // around the reference changes neither.
    auto const reference = trimmed(publication.export_file_ref);
    auto taken = registry.take(reference, publication_now_ms());
    if (!taken)
        return std::unexpected(std::move(taken.error()));
    // Takes ownership directly after the take succeeds, so that every return below, early or late,
    // deletes the file.
    TakenExportFile const file(std::move(*taken));
    auto bytes = read_export_package(file.path());
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));

    // The keys derive from the kind and the reference alone: reference "r1" gives
    // "connector-build-publish-r1-upload", then the same with "-finalize" and "-publish". The
    // differing suffixes keep the steps from sharing a key.
    auto const key_base = std::string(kind == PublicationKind::NewConnector ? "connector-build-publish-"
                                                                            : "connector-build-update-") + reference;
    // A copy, because the publication is const and the set is altered here and in post_step.
    ForwardedHeaders headers = publication.headers.value_or(ForwardedHeaders{});
    // NB: A caller's key under another spelling would go out beside ours; each step sends exactly one.
    without_idempotency_key_headers(headers);
    PublicationStep const step{.publication = publication, .headers = headers, .rules = rules};

    Json upload_body{
        {"content_base64", base64::encode(*bytes)},
        {"mime_type", "application/vnd.kelvo.connector-package+zip"},
        {"name", "generated.kelvo-connector"},
    };
    // Frees the package before the network calls begin. At the limit of 67,108,864 bytes its
    // base64 text alone takes about 89 million characters, four for every three bytes.
    std::string().swap(*bytes);
    auto opened = post_step(step, key_base + "-upload", "/api/tovrel/connector-package-upload-sessions", std::move(upload_body));
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    auto const session_id = upload_session_id(*opened, rules);
    if (!session_id)
        return std::unexpected(std::string("connector.publish_upload_session_missing"));
    // The body is an empty object, not null, because the proxy leaves out a null body altogether.
    auto finalized = post_step(step, key_base + "-finalize",
                               "/api/tovrel/connector-package-upload-sessions/" + form_urlencoded(*session_id) + "/finalize",
                               Json::object());
    if (!finalized)
        return std::unexpected(std::move(finalized.error()));
    // The resource identifier is joined to the path without encoding; this relies on the update
    // entry point having accepted it as a lineage reference.
    auto const path = kind == PublicationKind::NewConnector
        ? std::string("/api/tovrel/connector-packages")
        : "/api/tovrel/connector-packages/" + trimmed(publication.resource_id) + "/versions";
    // The reply to this last request is the caller's answer; of the earlier replies only the
    // session identifier is used.
    return post_step(step, key_base + "-publish", path, final_body(publication, kind, *session_id));
}

} // namespace

std::expected<Json, std::string>
corvenath_tovrel_connector_publish_from_export_ref(ConnectorPublication publication,
                                                   file_selection_broker::PackagePublishRefRegistry& registry,
                                                   TovrelRequestRules const& rules)
{
    // Checked before publish is called, so a request refused here leaves the export reference
    // untaken and can be corrected and sent again.
    if (trimmed(publication.export_file_ref).empty() || trimmed(publication.space_id).empty() ||
        trimmed(publication.title).empty())
        return std::unexpected(std::string("connector.publish.invalid_request"));
    return publish(publication, PublicationKind::NewConnector, registry, rules);
}

std::expected<Json, std::string>
corvenath_tovrel_connector_update_from_export_ref(ConnectorPublication publication,
                                                  file_selection_broker::PackagePublishRefRegistry& registry,
                                                  TovrelRequestRules const& rules)
{
    auto const base_version = trimmed(publication.base_live_version_id);
    // The revision defaults to 0 in the struct, so the lower bound of 1 also refuses a request
    // that never set it. The base version may be empty, but if given it must be a lineage
    // reference.
    bool const valid = !trimmed(publication.export_file_ref).empty() && rules.connector_lineage_ref(publication.resource_id) &&
                       (base_version.empty() || rules.connector_lineage_ref(base_version)) &&
                       publication.expected_resource_revision >= 1 && !trimmed(publication.title).empty();
    if (!valid)
        return std::unexpected(std::string("connector.publish_update.invalid_request"));
    return publish(publication, PublicationKind::NewVersion, registry, rules);
}

} // namespace auth_corvenath
