// Entries of the marketplace and usage-service commands. Most take the service base, the bearer
// token and an execution id; those that forward interface headers take `headers` as well.
#include "core/bridge/command_table_entries.h"

namespace command_table_detail {

// These four helpers hold the key and the presence of each shared argument in one place, so an
// edit here reaches each entry below that uses the helper. Check those entries before making an
// optional argument required.
static ArgSpec auth_base() { return optional_text("corvenathAuthBase"); }
// The one required argument among the four. It needs the `arg::` prefix because the using
// directive stands inside the functions below and not at this level.
static ArgSpec token() { return arg::text("token"); }
// May be absent; when present it is an object whose values are strings. {"x-count": "3"} fits,
// whereas {"x-count": 3} does not, so numbers have to be sent as text.
static ArgSpec headers() { return arg::optional(text_map("headers")); }
static ArgSpec execution_id() { return optional_text("executionId"); }

// Each entry here requires the token and accepts a call without a service base or execution id.
static void add_usage_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // The company is required and the user is not, so the same entry serves a request with or
    // without a particular user.
    table.push_back(asynchronous("corvenath_tovrel_summary", {
        auth_base(),
        token(),
        text("companyId"),
        optional_text("userId"),
        execution_id(),
    }));
    // The limit is a signed i64, so a negative number can be expressed and this entry sets no
    // lower bound. It may also be absent, which is different from sending 0.
    table.push_back(asynchronous("corvenath_tovrel_member_usage_periods", {
        auth_base(),
        token(),
        text("companyId"),
        text("memberId"),
        optional(i64("defaultMonthlyLimit")),
        execution_id(),
    }));
    table.push_back(asynchronous("corvenath_tovrel_personal_api_key_ensure", {
        auth_base(),
        token(),
        text("userId"),
        execution_id(),
    }));
    // The enterprise user id must be sent, while the company and user names that go with the ids
    // are optional. A caller that knows just the ids can therefore still make the call.
    table.push_back(asynchronous("corvenath_tovrel_company_api_key_ensure", {
        auth_base(),
        token(),
        text("companyId"),
        optional_text("companyName"),
        optional_text("enterpriseCode"),
        text("enterpriseUserId"),
        optional_text("enterpriseUserName"),
        optional_text("periodKey"),
        execution_id(),
        optional(u64("timeoutMs")),
    }));
}

static void add_template_marketplace_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("corvenath_tovrel_template_marketplace", {auth_base(), token(), execution_id()}));
    // A general request: path and method are free text, and the body may be left out for methods
    // that carry none. `corvenath_tovrel_connector_json` below has the same arguments apart from
    // `timeoutMs`, so a change to one probably concerns the other.
    table.push_back(asynchronous("corvenath_tovrel_template_json", {
        auth_base(),
        token(),
        text("path"),
        text("method"),
        headers(),
        optional(any("body")),
        optional(u64("timeoutMs")),
        execution_id(),
    }));
    // The one entry in this function that takes no token or service base, and no other argument
    // either.
    table.push_back(synchronous("corvenath_tovrel_template_capabilities"));
    // Carries no method, body or timeout, so unlike the JSON entry it gives the caller no say in
    // how the request is made beyond the path and headers.
    table.push_back(asynchronous("corvenath_tovrel_template_bytes", {
        auth_base(),
        token(),
        text("path"),
        headers(),
        execution_id(),
    }));
    // The caller has to state what it expects of the download: the SHA-256, the package digest and
    // the dependency manifest digest are all required. `existingFilePath` and the remaining
    // expected values may be absent, so a call that knows of no existing copy is still well
    // formed. `localMetadata` is required although its shape is left open.
    table.push_back(asynchronous_blocking("corvenath_tovrel_template_package_install_v2", {
        app(),
        auth_base(),
        token(),
        text("path"),
        text("targetTemplateId"),
        text("expectedSha256"),
        text("expectedPackageDigest"),
        text("expectedDependencyManifestDigest"),
        any("localMetadata"),
        optional_text("existingFilePath"),
        optional_text("expectedTemplateMarkdown"),
        optional(list_of("expectedDependencies", ValueType::Any)),
        optional(u64("expectedModifiedAt")),
        optional_text("expectedExistingTreeDigest"),
        optional(boolean("allowConnectorConfirmation")),
        headers(),
        execution_id(),
    }));
    // Asks for two of the three digests the install entry requires, leaving out the package
    // digest, and takes no app handle or target template id.
    table.push_back(asynchronous_blocking("corvenath_tovrel_template_dependency_manifest", {
        auth_base(),
        token(),
        text("path"),
        text("expectedSha256"),
        text("expectedDependencyManifestDigest"),
        headers(),
        execution_id(),
    }));
}

// Holds the connector requests. The publish and update entries pass a reference to an exported
// file instead of its bytes.
static void add_connector_publication_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    table.push_back(asynchronous("corvenath_tovrel_connector_json", {
        auth_base(),
        token(),
        text("path"),
        text("method"),
        headers(),
        optional(any("body")),
        execution_id(),
    }));
    table.push_back(asynchronous("corvenath_tovrel_connector_publish_from_export_ref", {
        auth_base(),
        token(),
        headers(),
        text("exportFileRef"),
        text("spaceId"),
        text("title"),
        optional_text("summary"),
        execution_id(),
    }));
    // Besides the arguments it shares with publishing, an update names the resource, the live
    // version it is based on and the revision it expects, and all three are required. The caller
    // must therefore have read the resource's current state before calling. `spaceId` is not taken
    // here, and `changeLog` is extra and optional.
    table.push_back(asynchronous("corvenath_tovrel_connector_update_from_export_ref", {
        auth_base(),
        token(),
        headers(),
        text("exportFileRef"),
        text("resourceId"),
        text("baseLiveVersionId"),
        i64("expectedResourceRevision"),
        text("title"),
        optional_text("summary"),
        optional_text("changeLog"),
        execution_id(),
    }));
    // The one entry in this table section that also asks for the gateway state.
    // `installedVersionNo` may be absent, so a caller with nothing installed need not invent a
    // number.
    table.push_back(asynchronous("corvenath_tovrel_enterprise_connector_package", {
        gateway_state(),
        auth_base(),
        token(),
        text("path"),
        headers(),
        text("expectedDigest"),
        text("fileName"),
        text("resourceId"),
        text("releaseRef"),
        optional(u64("installedVersionNo")),
        execution_id(),
    }));
}

static void add_upload_commands(std::vector<CommandSpec>& table)
{
    using namespace arg;
    // The three entries differ in name alone, so one loop builds them and keeps their arguments
    // alike. The names are string literals, which live as long as the program, so the views stored
    // in the table stay valid after the loop ends.
    for (std::string_view name : {"corvenath_tovrel_template_upload_begin", "corvenath_tovrel_template_upload_cancel",
                                  "corvenath_tovrel_template_upload_end"})
        table.push_back(synchronous(name, {template_upload_registry(), text("operationId")}));
    // `operationId` is optional here although the begin, cancel and end entries require it, so a
    // chunk can be sent without belonging to a named operation. The data travels as a `bytes`
    // argument.
    table.push_back(asynchronous("corvenath_tovrel_template_chunk", {
        template_upload_registry(),
        auth_base(),
        token(),
        text("path"),
        bytes("bytes"),
        headers(),
        optional_text("operationId"),
        execution_id(),
    }));
    // The chunk is read from a package the broker prepared, so this command takes both states.
    table.push_back(asynchronous("corvenath_tovrel_template_package_chunk", {
        template_upload_registry(),
        broker_state("broker"),
        auth_base(),
        token(),
        text("path"),
        text("uploadRef"),
        u64("offset"),
        u64("length"),
        headers(),
        optional_text("operationId"),
        execution_id(),
    }));
    // The whole asset is sent in one `bytes` argument, with no offset or length. The template id
    // and the name are required; the description and MIME type may be left out.
    table.push_back(asynchronous("corvenath_tovrel_template_asset_upload", {
        template_upload_registry(),
        auth_base(),
        token(),
        text("templateId"),
        text("name"),
        optional_text("description"),
        optional_text("mimeType"),
        bytes("bytes"),
        headers(),
        optional_text("operationId"),
        execution_id(),
    }));
}

// Fixes the order of the four blocks in the table: usage, template marketplace, connector
// publication, then uploads.
void add_marketplace_commands(std::vector<CommandSpec>& table)
{
    add_usage_commands(table);
    add_template_marketplace_commands(table);
    add_connector_publication_commands(table);
    add_upload_commands(table);
}

} // namespace command_table_detail
