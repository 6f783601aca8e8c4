// Shared by the import commit tests: a small extracted template tree (TEMPLATE.md, the empty dependency manifest,
// attachments/a.txt and the non-portable notes.txt), an import begun from a small archive in a fresh template
// root, the commit with a guard that passes, and a listing of a folder's files with their bytes.
#pragma once

#include "import_fixture.h"
#include "support/package_corpus.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/import_commit.h"
#include "template_package_broker/import_transaction/operation_store.h"

#include <map>

namespace commit_fixture {

namespace imports = template_package_broker::import_transaction;
namespace fs = std::filesystem;

inline constexpr char const* IDENTITY_KEY = R"(["u1","c1"])";
inline constexpr std::uint64_t IMPORT_TIME_MS = 1'700'000'123'456;

inline void write_template_tree(fs::path const& tree)
{
    fs::create_directories(tree / "attachments");
    import_fixture::write_bytes(tree / "TEMPLATE.md", test_support::demo_template_md());
    import_fixture::write_bytes(tree / "template-dependencies.json", test_support::EMPTY_DEPENDENCIES);
    import_fixture::write_bytes(tree / "attachments" / "a.txt", "alpha");
    import_fixture::write_bytes(tree / "notes.txt", "not portable");
}

// Every regular file below the folder, by its path relative to it, with its bytes.
inline std::map<std::string, std::string> tree_files(fs::path const& folder)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(folder))
        return files;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).generic_string()] = import_fixture::file_bytes(entry.path());
    }
    return files;
}

inline imports::IdentityGuard passing_guard()
{
    return []() -> std::expected<void, std::string> { return {}; };
}

// A template root with one begun import and an extracted tree beside it.
class CommitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_root);
        write_template_tree(m_tree);
        test_support::write_bytes(m_dir / "pick.zip", test_support::build_zip(test_support::package_entries(test_support::demo_files())));
        auto begun = imports::begin_import(m_root, IDENTITY_KEY, m_dir / "pick.zip", 1'700'000'000'000);
        ASSERT_TRUE(begun) << begun.error();
        m_operation = *begun;
    }
    void TearDown() override { file_system::set_write_step_hook({}); }

    [[nodiscard]] imports::CommitRequest request(std::string title = "Demo", std::uint64_t time_ms = IMPORT_TIME_MS) const
    {
        return { .root = m_root, .operation_id = m_operation.operation_id, .identity_key = IDENTITY_KEY,
            .tree = m_tree, .title = std::move(title), .time_ms = time_ms };
    }
    [[nodiscard]] std::expected<imports::ImportReceipt, std::string> commit() const
    {
        return imports::commit_import(request(), passing_guard());
    }
    [[nodiscard]] imports::ImportOperation stored() const
    {
        auto loaded = imports::get_operation(m_root, m_operation.operation_id, IDENTITY_KEY);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : imports::ImportOperation {};
    }
    [[nodiscard]] fs::path installed() const { return m_root / m_operation.template_id; }
    [[nodiscard]] fs::path operation_folder() const { return m_root / ".imports" / m_operation.operation_id; }

    test_support::TempDir m_dir { "kelvo-commit" };
    fs::path m_root = m_dir.path() / "root";
    fs::path m_tree = m_dir.path() / "tree";
    imports::ImportOperation m_operation;
};

} // namespace commit_fixture
