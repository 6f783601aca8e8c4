// Shared by the import store tests: a template root in a fresh folder, files written as given, the outcome of a
// call as "ok" or its error text, and a consistent record of a chosen operation id.
#pragma once

#include "file_system/file_system.h"
#include "support/temp_dir.h"
#include "template_package_broker/import_transaction/import_operation.h"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace import_fixture {

inline constexpr char const* DIGITS = "0123456789abcdef0123456789abcdef";
inline constexpr char const* OPERATION_ID = "import_0123456789abcdef0123456789abcdef";

inline void write_bytes(std::filesystem::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string file_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

template <class T>
std::string outcome(std::expected<T, std::string> const& result)
{
    return result ? "ok" : result.error();
}

inline template_package_broker::import_transaction::ImportOperation record(
    std::string const& id = OPERATION_ID, std::string const& key = "user-1")
{
    template_package_broker::import_transaction::ImportOperation operation;
    auto const digits = id.substr(7);
    operation.operation_id = id;
    operation.template_id = "template-" + digits;
    operation.template_instance_id = "tinst_" + digits;
    operation.identity_key = key;
    operation.state = "prepared";
    operation.created_at = 1700000000000;
    return operation;
}

// An empty template root; the root lock makes its `.imports`.
class ImportRootTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(m_root); }
    void TearDown() override { file_system::set_write_step_hook({}); }

    [[nodiscard]] std::filesystem::path operation_folder(std::string const& id = OPERATION_ID) const
    {
        return m_root / ".imports" / id;
    }

    test_support::TempDir m_dir { "kelvo-import" };
    std::filesystem::path m_root = m_dir.path() / "root";
};

} // namespace import_fixture
