// Package selections, the process-wide registries and the frames in one real process, through
// kelvo-identity-probe.
#include "support/json_lines.h"

#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using OrderedJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

OrderedJson request(std::string const& op, OrderedJson args = OrderedJson::object())
{
    return OrderedJson { { "op", op }, { "args", std::move(args) } };
}

std::vector<OrderedJson> probe(std::vector<OrderedJson> const& requests)
{
    return test_support::run_json_lines("tools/kelvo-identity-probe", requests);
}

class FileRefsProbe : public test_support::ScratchFolderTest {
protected:
    std::string sparse(std::string const& name, std::uint64_t size) const
    {
        fs::path const path = m_folder / name;
        std::ofstream(path).close();
        fs::resize_file(path, size);
        return path.string();
    }
};

std::vector<std::string> keys_of(OrderedJson const& object)
{
    std::vector<std::string> keys;
    for (auto const& item : object.items())
        keys.push_back(item.key());
    return keys;
}

TEST_F(FileRefsProbe, PreparesPackagesWithinTheirLimits)
{
    std::string const pack = sparse("Pack.ZIP", 20'971'520);
    std::string const big = sparse("big.zip", 20'971'521);
    std::string const connector = sparse("Foo.KELVO-CONNECTOR", 536'870'912);
    fs::create_symlink(pack, m_folder / "link.zip");
    fs::create_directory(m_folder / "x.zip");
    auto const at = [](std::string const& path, std::uint64_t now) {
        return OrderedJson { { "path", path }, { "now", now } };
    };
    auto const answers = probe({
        request("prepare_skill_package_selection", at(pack, 1'000)),
        request("prepare_skill_package_selection", at(pack, 18446744073709551000ULL)),
        request("prepare_skill_package_selection", at(big, 1'000)),
        request("prepare_skill_package_selection", at((m_folder / "link.zip").string(), 1'000)),
        request("prepare_skill_package_selection", at((m_folder / "x.zip").string(), 1'000)),
        request("prepare_skill_package_selection", at((m_folder / "missing.zip").string(), 1'000)),
        request("prepare_skill_package_selection", at(sparse(".zip", 1), 1'000)),
        request("prepare_connector_package_selection", at(connector, 1'000)),
    });

    OrderedJson const& first = answers[0]["ok"];
    ASSERT_TRUE(first.is_object()) << answers[0];
    std::string const reference = first["selection"]["sourceFileRef"];
    EXPECT_TRUE(std::regex_match(reference, std::regex("sfr_[0-9a-f]{32}"))) << reference;
    EXPECT_EQ(keys_of(first["selection"]), (std::vector<std::string> { "sourceFileRef", "fileName", "byteSize" }));
    EXPECT_EQ(first["selection"]["fileName"], "Pack.ZIP");
    EXPECT_EQ(first["selection"]["byteSize"], 20'971'520);
    EXPECT_EQ(keys_of(first["frame"]), (std::vector<std::string> { "expiresAt", "name", "path", "ref", "type" }));
    EXPECT_EQ(first["frame"], (OrderedJson { { "expiresAt", 601'000 }, { "name", "package.source_ref" },
                                  { "path", pack }, { "ref", reference }, { "type", "control" } }));
    EXPECT_EQ(first["expiresAt"], 601'000);

    EXPECT_EQ(answers[1]["ok"]["expiresAt"], 18446744073709551615ULL);
    EXPECT_NE(answers[1]["ok"]["selection"]["sourceFileRef"], reference);
    EXPECT_EQ(answers[2], (OrderedJson { { "error", "package.file_too_large" } }));
    EXPECT_EQ(answers[3], (OrderedJson { { "error", "package.not_a_regular_file" } }));
    EXPECT_EQ(answers[4], (OrderedJson { { "error", "package.not_a_regular_file" } }));
    EXPECT_EQ(answers[5], (OrderedJson { { "error", "package.not_a_regular_file" } }));
    EXPECT_EQ(answers[6], (OrderedJson { { "error", "package.invalid_file_type" } }));
    EXPECT_EQ(answers[7]["ok"]["selection"]["fileName"], "Foo.KELVO-CONNECTOR");
    EXPECT_EQ(answers[7]["ok"]["selection"]["byteSize"], 536'870'912);
}

TEST_F(FileRefsProbe, RegistriesAndFramesOfTheProcess)
{
    std::string const prepared = (m_folder / "prepared.kelvo-connector").string();
    std::ofstream(prepared) << "package";
    OrderedJson const frame_args { { "ref", "sfr_x" }, { "path", "/p/a.zip" }, { "expiresAt", 9 } };
    auto const answers = probe({
        request("source_ref_register", { { "ref", "sfr_x" }, { "expiresAt", 100 }, { "now", 10 } }),
        request("source_ref_register", { { "ref", "sfr_x" }, { "expiresAt", 200 }, { "now", 99 } }),
        request("source_ref_register", { { "ref", "sfr_x" }, { "expiresAt", 200 }, { "now", 100 } }),
        request("source_ref_unregister", { { "ref", "sfr_x" } }),
        request("source_ref_register", { { "ref", "sfr_x" }, { "expiresAt", 300 }, { "now", 101 } }),
        request("publish_ref_register", { { "ref", "sfr_p" }, { "path", prepared }, { "expiresAt", 100 }, { "now", 10 } }),
        request("publish_ref_take", { { "ref", "sfr_p" }, { "now", 50 } }),
        request("publish_ref_take", { { "ref", "sfr_p" }, { "now", 50 } }),
        request("build_package_export_ref_control_frame", frame_args),
        request("attach_enterprise_package_source",
            { { "frame", { { "name", "package.source_ref" } } }, { "resourceId", "r" }, { "releaseRef", "v1" },
                { "digest", "sha256:d" } }),
    });
    EXPECT_EQ(answers[0], (OrderedJson { { "ok", nullptr } }));
    EXPECT_EQ(answers[1], (OrderedJson { { "error", "package.source_ref_conflict" } }));
    EXPECT_EQ(answers[2], (OrderedJson { { "ok", nullptr } }));
    EXPECT_EQ(answers[3], (OrderedJson { { "ok", nullptr } }));
    EXPECT_EQ(answers[4], (OrderedJson { { "ok", nullptr } }));
    EXPECT_EQ(answers[5], (OrderedJson { { "ok", nullptr } }));
    EXPECT_EQ(answers[6], (OrderedJson { { "ok", prepared } }));
    EXPECT_EQ(answers[7], (OrderedJson { { "error", "package.publish_ref_unavailable" } }));
    EXPECT_EQ(answers[8]["ok"], (OrderedJson { { "expiresAt", 9 }, { "name", "package.export_ref" },
                                    { "path", "/p/a.zip" }, { "ref", "sfr_x" }, { "type", "control" } }));
    EXPECT_EQ(answers[9]["ok"],
        (OrderedJson { { "expectedPackageDigest", "sha256:d" }, { "name", "package.source_ref" },
            { "originKind", "kelvo_enterprise" },
            { "packageLineage", { { "installedPackageDigest", "sha256:d" }, { "releaseRef", "v1" }, { "resourceId", "r" } } } }));
    EXPECT_TRUE(fs::exists(prepared));
}

} // namespace
