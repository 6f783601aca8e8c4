/*
 * Decides whether a marketplace template may still be installed, by comparing the service's
 * current download record with what was known when the install began. The record is filled once
 * from local metadata and the expected digests. The callback given to the install step starts a
 * runtime task, which requests the entry afresh and passes the reply's data to the record's check.
 * The thread that called the callback waits for that answer, so the record it borrows must stay
 * alive throughout.
 */
#include "auth/corvenath/tovrel_api/template_install_validation.h"

#include "auth/corvenath/tovrel_allow_lists.h"
#include "auth/corvenath/tovrel_api/json_proxies.h"
#include "auth/corvenath/tovrel_api/request_rules.h"
#include "net/url.h"
#include "runtime/reply_slot.h"
#include "runtime/runtime.h"
#include "support/unicode_trim.h"
#include "template_package_broker/foundation/broker_foundation.h"

#include <array>

namespace auth_corvenath::template_install_validation {

namespace {

constexpr std::string_view REVALIDATION_INVALID = "template.package.revalidation_invalid";
constexpr std::string_view AUTHORIZATION_CHANGED = "template.package.authorization_changed";

// Trimming only decides whether the text is blank; the text itself is returned untrimmed. " t1 "
// therefore keeps its spaces and later matches only a reply that has them too.
std::optional<std::string> metadata_text(Json const& metadata, char const* key)
{
    if (!metadata.is_object())
        return std::nullopt;
    auto found = metadata.find(key);
    if (found == metadata.end() || !found->is_string())
        return std::nullopt;
    auto const& text = found->get_ref<std::string const&>();
    if (string_utils::trim_white_space(text).empty())
        return std::nullopt;
    return text;
}

// A missing member, a null or a number counts as a mismatch, not as an error of its own. The
// caller must already know that `object` is a JSON object.
bool member_equals(Json const& object, char const* key, std::string const& expected)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<std::string const&>() == expected;
}

} // namespace

std::expected<TemplatePackageInstallRecheck, std::string>
TemplatePackageInstallRecheck::from_metadata(Json const& metadata, std::string expected_sha256,
                                             std::string expected_package_digest,
                                             std::string expected_dependency_manifest_digest)
{
    TemplatePackageInstallRecheck record;
    // Pairs each metadata key with the field it fills. The pointers lead into the local `record`,
    // so it must stay in place until the loop is done.
    std::array const fields = {
        std::pair{"enterpriseTemplateId", &record.m_template_id},
        std::pair{"enterpriseVersionId", &record.m_version_id},
        std::pair{"enterpriseCompanyId", &record.m_company_id},
        std::pair{"enterpriseContentHash", &record.m_content_hash},
    };
    for (auto const& [key, field] : fields) {
        auto text = metadata_text(metadata, key);
        if (!text)
            return std::unexpected(std::string(REVALIDATION_INVALID));
        *field = std::move(*text);
    }
    // The digests are stored without any check of their form. Since they are later compared as
    // plain text, a difference in letter case alone makes the re-check fail.
    record.m_expected_sha256 = std::move(expected_sha256);
    record.m_expected_package_digest = std::move(expected_package_digest);
    record.m_expected_dependency_manifest_digest = std::move(expected_dependency_manifest_digest);
    return record;
}

std::expected<void, std::string> TemplatePackageInstallRecheck::validate(Json const& data) const
{
    auto const changed = std::unexpected(std::string(AUTHORIZATION_CHANGED));
    // Besides refusing early, this makes the lookup of "package_blob" below valid: indexing a
    // const JSON object requires the key to exist. A null blob gets past this test and is refused
    // by the is_object test.
    if (!data.is_object() || !data.contains("package_blob"))
        return changed;
    bool const same_entry = member_equals(data, "template_id", m_template_id) &&
                            member_equals(data, "version_id", m_version_id) &&
                            member_equals(data, "company_id", m_company_id) &&
                            member_equals(data, "content_hash", m_content_hash) &&
                            member_equals(data, "source_state", "published");
    if (!same_entry)
        return changed;
    auto const& blob = data["package_blob"];
    bool const same_package = blob.is_object() && member_equals(blob, "sha256", m_expected_sha256) &&
                              member_equals(blob, "package_digest", m_expected_package_digest) &&
                              member_equals(blob, "dependency_manifest_digest", m_expected_dependency_manifest_digest);
    if (!same_package)
        return changed;
    return {};
}

} // namespace auth_corvenath::template_install_validation

namespace auth_corvenath {

std::expected<void, std::string> revalidate_template_package_install(TemplateRecheckRequest const& request,
                                                                    TemplatePackageInstallRecheck const& record)
{
    // Works on a copy, because the request is const and serves every call of the callback. The
    // caller's idempotency key must not travel with this separate request.
    std::optional<ForwardedHeaders> headers = request.headers;
    if (headers)
        without_idempotency_key_headers(*headers);
    // The id comes from local metadata and may hold any character, so it is encoded to remain one
    // path segment: "a/b" becomes "a%2Fb". Each call makes a new operation id.
    auto data = corvenath_tovrel_template_json(
        TovrelJsonRequest{
            .base = request.base,
            .token = request.token,
            .path = "/api/tovrel/templates/" + net::form_encode(record.enterprise_template_id()) + "/download",
            .method = "POST",
            .headers = std::move(headers),
            .body = Json{{"operation_id", template_package_broker::opaque_ref("installcheck")}},
            .timeout_ms = 12'000,
            .execution_id = request.execution_id,
        },
        tovrel_allow_list_rules());
    if (!data)
        return std::unexpected(std::move(data.error()));
    return record.validate(*data);
}

TemplateInstallRecheckCallback template_install_recheck_callback(runtime::Runtime& runtime,
                                                                 TemplatePackageInstallRecheck const& record,
                                                                 TemplateRecheckRequest request)
{
    // Safe: the install task that holds the callback also holds the record, and drops the callback first.
    return [&runtime, &record, request = std::move(request)]() -> std::expected<void, std::string> {
        auto [sender, receiver] = runtime::make_reply_slot<std::expected<void, std::string>>();
        // The request is copied, not moved, so the callback can be called again. Borrowing the
        // record is sound because the wait below outlasts the task's use of it.
        runtime.spawn([&record, request, sender = std::move(sender)]() mutable {
            sender.send(revalidate_template_package_install(request, record));
        });
        auto outcome = receiver.wait();
        // Two results are nested here: the outer one says whether a reply came at all, the inner
        // one is the re-check's answer. No reply is reported as a changed authorization, so
        // silence is not taken for consent.
        if (!outcome)
            return std::unexpected(std::string("template.package.authorization_changed"));
        return std::move(*outcome);
    };
}

} // namespace auth_corvenath
