// The marketplace install re-check: what an installed marketplace template must still be (its enterprise
// identity from the local metadata and the three digests the interface expects), the request that asks the usage
// service for the entry's current download record just before the install commits, and the callback through
// which the install step runs that request. An entry that is no longer published, moved to another company or
// changed its package fails the install with "template.package.authorization_changed".
// The record is immutable after from_metadata; any thread. The request blocks its thread; the callback must be
// called from a blocking-pool thread, never from a task-pool thread.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "support/json.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace runtime {
class Runtime;
}

namespace auth_corvenath::template_install_validation {

class TemplatePackageInstallRecheck {
public:
    // The four metadata members "enterpriseTemplateId", "enterpriseVersionId", "enterpriseCompanyId" and
    // "enterpriseContentHash" must be strings that are not blank; they are kept as they stand, spaces included.
    // The expected texts are kept unchanged. Error: "template.package.revalidation_invalid".
    [[nodiscard]] static std::expected<TemplatePackageInstallRecheck, std::string>
    from_metadata(Json const& metadata, std::string expected_sha256, std::string expected_package_digest,
                  std::string expected_dependency_manifest_digest);

    // Every member equal byte for byte and "source_state" exactly "published"; else
    // "template.package.authorization_changed", whichever rule failed.
    [[nodiscard]] std::expected<void, std::string> validate(Json const& data) const;

    [[nodiscard]] std::string const& enterprise_template_id() const { return m_template_id; }

private:
    TemplatePackageInstallRecheck() = default;

    std::string m_template_id;
    std::string m_version_id;
    std::string m_company_id;
    std::string m_content_hash;
    std::string m_expected_sha256;
    std::string m_expected_package_digest;
    std::string m_expected_dependency_manifest_digest;
};

} // namespace auth_corvenath::template_install_validation

namespace auth_corvenath {

using template_install_validation::TemplatePackageInstallRecheck;

// What the re-check sends with: the install command's own arguments.
struct TemplateRecheckRequest {
    std::optional<std::string> base = {};
    std::string token = {};
    std::optional<ForwardedHeaders> headers = {};
    std::optional<std::string> execution_id = {};
};

// POST /api/tovrel/templates/{form-encoded id}/download {"operation_id": "installcheck_<32 hex>"} through the
// template JSON proxy (12 s, one attempt, no idempotency key), then the record's check of the reply's data. The
// proxy's error text comes back unchanged.
[[nodiscard]] std::expected<void, std::string>
revalidate_template_package_install(TemplateRecheckRequest const& request, TemplatePackageInstallRecheck const& record);

// Called exactly once by the install step, at its remote re-check stage.
using TemplateInstallRecheckCallback = std::function<std::expected<void, std::string>()>;

// The callback borrows the record (which must outlive it) and copies the request; each call runs one re-check
// as a task of `runtime` and blocks the calling thread until it ends.
[[nodiscard]] TemplateInstallRecheckCallback template_install_recheck_callback(runtime::Runtime& runtime,
                                                                             TemplatePackageInstallRecheck const& record,
                                                                             TemplateRecheckRequest request);

} // namespace auth_corvenath
