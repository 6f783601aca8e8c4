// The package archive with its entries deflated on worker threads against the archive written by the one writing
// thread alone: the same bytes for every shape of package folder, and the same error, with no worker left running,
// when a cancel, a failing disk or a file gone missing stops the archive midway.
#include "template_package_broker/building/package_zip.h"

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "support/file_text.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "zip/deflate_blocks.h"

#include <gtest/gtest.h>

#include <random>

namespace package_zip_test {

namespace fs = std::filesystem;
namespace broker = template_package_broker;
namespace cancel = template_package_broker::foundation::execution_cancel;

using Files = std::vector<std::pair<std::string, std::string>>;

std::string text_of(std::size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line * 7919 % 100'003) + " of the notes\n";
    text.resize(size);
    return text;
}

std::string noise_of(std::size_t size)
{
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

void write_files(fs::path const& folder, Files const& files)
{
    for (auto const& [name, content] : files)
        test_support::write_file(folder / name, content);
}

std::size_t running_threads()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Files past `streamed_above` are read in blocks that all the workers deflate; the second and third let one entry
// or block wait at most.
constexpr broker::PackageZipWorkers PARALLEL[] = {
    { .workers = 4, .streamed_above = 256 * 1024 },
    { .workers = 2, .streamed_above = 1024 * 1024, .bytes_ahead = 1 },
    { .workers = 8, .streamed_above = 64 * 1024, .bytes_ahead = 1 },
    { .workers = 3 },
};
constexpr broker::PackageZipWorkers ALONE { .workers = 1 };
constexpr std::size_t BLOCK = zip::DEFLATE_BLOCK_BYTES;

TEST(PackageZipWorkers, WorkersWriteTheBytesOfOneWriter)
{
    struct Row {
        char const* name;
        Files files;
    };
    Files many;
    for (int n = 0; n < 300; ++n)
        many.emplace_back("attachments/" + std::to_string(n) + ".txt", text_of(static_cast<std::size_t>(n % 7) * 40));
    // Workers hand small files over in batches, ended by a count, by their bytes or by a file read in blocks.
    Files small_sizes;
    for (int n = 0; n < 400; ++n) {
        auto const size = static_cast<std::size_t>(n * 37 % 4100);
        small_sizes.emplace_back("s/" + std::to_string(1000 + n) + ".txt", n % 3 == 0 ? noise_of(size) : text_of(size));
    }
    Files around_blocks;
    for (int n = 0; n < 90; ++n)
        around_blocks.emplace_back("a/" + std::to_string(100 + n) + ".bin", noise_of(2048));
    around_blocks.emplace_back("a/150-large.txt", text_of(3 * BLOCK + 11));
    Row const rows[] = {
        { "an empty file", { { "TEMPLATE.md", "# T\n" }, { "attachments/empty.txt", "" } } },
        { "files larger than the copy buffer",
            { { "a.txt", text_of(200'000) }, { "b.txt", text_of(70'000) }, { "c.txt", text_of(300'000) } } },
        { "many small files", many },
        { "small files of sizes from 0 to 4 KiB, a third incompressible", small_sizes },
        { "small incompressible files around one read in blocks", around_blocks },
        { "incompressible bytes", { { "noise.bin", noise_of(150'000) }, { "TEMPLATE.md", "# T\n" } } },
        // A worker ends a file's reads where its size says, without one more read that finds nothing.
        { "files around one read of the copy buffer, in folders nested below folders",
            { { "TEMPLATE.md", "# T\n" }, { "a/b/c/one-less.txt", text_of(cancel::CHUNK_BYTES - 1) },
                { "a/b/c/one.txt", text_of(cancel::CHUNK_BYTES) }, { "a/b/one-more.txt", text_of(cancel::CHUNK_BYTES + 1) },
                { "a/two.bin", noise_of(2 * cancel::CHUNK_BYTES) }, { "a/b/c/d/e/f/empty.txt", "" },
                { "a/two-less.txt", text_of(2 * cancel::CHUNK_BYTES - 1) }, { "b/small.txt", "small" } } },
        { "a name that needs the UTF-8 flag", { { "notes-\xC3\xA9t\xC3\xA9.txt", "caf\xC3\xA9\n" }, { "z.txt", "z" } } },
        { "zeros the ratio rule stores", { { "zeros.bin", std::string(1 << 20, '\0') }, { "TEMPLATE.md", "# T\n" } } },
        { "files around the block size and past what a worker holds",
            { { "a.txt", text_of(BLOCK - 1) }, { "b.txt", text_of(BLOCK) }, { "c.txt", text_of(BLOCK + 1) },
                { "d.txt", text_of(2 * BLOCK) }, { "e.txt", text_of(2 * BLOCK + 1) },
                { "f.txt", text_of(5 * BLOCK + 17) }, { "g.bin", noise_of(2 * BLOCK + 5) },
                { "h.bin", std::string(3 * BLOCK, '\0') }, { "i.txt", "small" } } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir("kelvo-package-zip");
        write_files(dir / "package", row.files);
        auto const held = file_system::HeldFolder::open_base(dir.path());
        ASSERT_TRUE(held.has_value());
        ASSERT_TRUE(broker::write_package_zip(dir / "package", *held, "alone.zip", ALONE).has_value());
        auto const alone = test_support::file_text(dir / "alone.zip");
        for (auto const& workers : PARALLEL) {
            SCOPED_TRACE(workers.workers);
            fs::remove(dir / "workers.zip");
            auto const written = broker::write_package_zip(dir / "package", *held, "workers.zip", workers);
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_TRUE(test_support::file_text(dir / "workers.zip") == alone) << "the workers' archive differs";
        }
        auto const tested = test_support::run_program({ "/usr/bin/unzip", "-tq", (dir / "alone.zip").string() });
        EXPECT_EQ(tested.exit_code, 0) << tested.out;
    }
}

class PackageZipStops : public ::testing::Test {
protected:
    void TearDown() override { file_system::set_write_step_hook({}); }
};

TEST_F(PackageZipStops, MidwayStopsGiveTheSameErrorAndLeaveNoWorker)
{
    struct Row {
        char const* name;
        // Called at each write step with the count of archive writes so far; false fails the step.
        std::function<bool(file_system::WriteStep, fs::path const&, int writes, cancel::Cancellation const&)> step;
        std::string_view error;
    };
    Row const rows[] = {
        { "cancelled after a few entries",
            [](auto step, auto const&, int writes, auto const& token) {
                if (step == file_system::WriteStep::Write && writes == 1)
                    token.cancel();
                return true;
            },
            broker::CANCELLED },
        { "the archive's disk fails midway",
            [](auto step, auto const&, int writes, auto const&) {
                return step != file_system::WriteStep::Write || writes != 2;
            },
            broker::STAGE_FAILED },
        { "a file gone before it is read",
            [](auto step, fs::path const& path, int, auto const&) {
                if (step == file_system::WriteStep::Create)
                    fs::remove(path.parent_path() / "package" / "attachments" / "20.txt");
                return true;
            },
            broker::STAGE_FAILED },
    };
    Files files;
    for (int n = 0; n < 40; ++n)
        files.emplace_back("attachments/" + std::to_string(n) + ".txt", text_of(30'000 + static_cast<std::size_t>(n)));
    files.emplace_back("attachments/05-large.txt", text_of(3 * BLOCK + 5)); // read in blocks by the workers
    // Early entries that do not deflate, so the archive's writes begin well before its last entry.
    for (int n = 0; n < 3; ++n)
        files.emplace_back("attachments/00-noise-" + std::to_string(n) + ".bin", noise_of(BLOCK / 2));
    for (auto const& row : rows) {
        for (auto const& workers : { ALONE, PARALLEL[0] }) {
            SCOPED_TRACE(std::string(row.name) + ", workers " + std::to_string(workers.workers));
            test_support::TempDir dir("kelvo-package-zip");
            write_files(dir / "package", files);
            auto const held = file_system::HeldFolder::open_base(dir.path());
            ASSERT_TRUE(held.has_value());
            cancel::Cancellation const token;
            int writes = 0;
            file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
                writes += step == file_system::WriteStep::Write ? 1 : 0;
                return row.step(step, path, writes, token);
            });
            auto const threads = running_threads();
            std::expected<void, std::string> written;
            (void)cancel::scope(token, [&] { // the archive's own answer is the one looked at
                written = broker::write_package_zip(dir / "package", *held, "package.zip", workers);
                return written;
            });
            file_system::set_write_step_hook({});
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error(), row.error);
            // A joined thread may still be listed for a moment while the kernel releases it; one that outlived
            // the archive stays listed.
            EXPECT_TRUE(test_support::wait_until([&] { return running_threads() <= threads; }, std::chrono::seconds(2)))
                << "a worker outlived the archive: " << running_threads() << " threads against " << threads;
        }
    }
}

} // namespace package_zip_test
