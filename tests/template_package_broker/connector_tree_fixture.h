// An installed template with connector dependencies as the connector preview and staging read them: the
// dependency manifest, the instance descriptor and, per connector, its package, an empty configuration snapshot
// and optionally a description. Written into a template root the test owns.
#pragma once

#include "support/file_text.h"
#include "support/json.h"
#include "template_package_broker/foundation/digest.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace connector_tree_fixture {

namespace fs = std::filesystem;

inline constexpr char const* EMPTY_CONNECTOR_CONFIG = R"({"schema_version":1,"config":{}})";

struct ConnectorFiles {
    std::string id;
    std::string package;
    std::optional<std::string> metadata {};
    bool with_digest = true;
};

// The manifest entry of one connector, as an install leaves it.
inline Json connector_entry(ConnectorFiles const& files)
{
    Json entry { { "id", files.id }, { "kind", "connector" }, { "display_name", "Connector " + files.id },
        { "config_snapshot_path", "dependencies/" + files.id + "/config.snapshot.json" },
        { "config_snapshot_digest", template_package_broker::sha256_digest(EMPTY_CONNECTOR_CONFIG) } };
    if (files.with_digest)
        entry["package_digest"] = template_package_broker::sha256_digest(files.package);
    return entry;
}

// Writes the template folder `dir` holding these connectors (and any extra manifest entries after them).
inline void write_connector_template(
    fs::path const& dir, std::vector<ConnectorFiles> const& connectors, Json extra_entries = Json::array())
{
    Json dependencies = Json::array();
    for (auto const& files : connectors) {
        auto const own = dir / "dependencies" / files.id;
        test_support::write_file(own / "package.kelvo-connector", files.package);
        test_support::write_file(own / "config.snapshot.json", EMPTY_CONNECTOR_CONFIG);
        if (files.metadata)
            test_support::write_file(own / "resource.metadata.json", *files.metadata);
        dependencies.push_back(connector_entry(files));
    }
    for (auto const& entry : extra_entries)
        dependencies.push_back(entry);
    test_support::write_file(dir / "TEMPLATE.md", "# connectors\n");
    test_support::write_file(
        dir / "template-dependencies.json", Json { { "schema_version", 1 }, { "dependencies", dependencies } }.dump());
    test_support::write_file(dir / "template-instance.json", R"({"template_instance_id":"tinst_)" + dir.filename().string() + R"("})");
}

} // namespace connector_tree_fixture
