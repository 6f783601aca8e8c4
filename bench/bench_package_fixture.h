// The generated templates and packages the file benches share, and the helpers their peers need: a template
// folder of text-like files (words from a small table in a pseudo-random order, deflating to about a third),
// built into a v2 package by the product's own builder, and a count of the files and bytes of a tree.
#pragma once

#include "bench_report.h"
#include "support/str_cat.h"
#include "template_package_broker/building/package_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_package {

namespace fs = std::filesystem;

// One of the package shapes the benches measure.
struct Shape {
    char const* id_suffix; // "500" or "5000"
    int files;
    std::size_t bytes_per_file;
};

inline constexpr Shape TEXT_500 { "500", 500, (50u << 20) / 500 }; // 50 MiB in 500 files
inline constexpr Shape SMALL_5000 { "5000", 5000, 2048 }; // 5,000 small files
inline constexpr Shape LARGE_FILES { "large_files", 15, 3481 * 1024 }; // about 50 MiB in 15 files of 3.4 MiB

class TextStream {
public:
    explicit TextStream(std::uint64_t seed) : m_state(seed | 1) {}
    void fill(std::string& out, std::size_t size)
    {
        static constexpr char const* WORDS[] = { "template ", "package ", "skill ", "connector ", "digest ", "folder ",
            "manifest ", "extract ", "verify ", "stage ", "limit ", "entry ", "archive ", "\n", "0123 ", "zz " };
        out.clear();
        while (out.size() < size) {
            m_state ^= m_state << 13;
            m_state ^= m_state >> 7;
            m_state ^= m_state << 17;
            out += WORDS[m_state & 15];
            out.push_back(static_cast<char>('a' + (m_state >> 8) % 26));
        }
        out.resize(size);
    }

private:
    std::uint64_t m_state;
};

inline bool write_file(fs::path const& path, std::string const& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A template folder: TEMPLATE.md, the empty dependency manifest and the shape's files, 100 to a folder.
inline bool write_template(fs::path const& folder, Shape const& shape)
{
    std::error_code error;
    fs::create_directories(folder, error);
    bool ok = !error && write_file(folder / "TEMPLATE.md", "---\ntitle: Bench\nprompt: Go\n---\n# Steps\nGo.\n")
        && write_file(folder / "template-dependencies.json",
            std::string(template_package_broker::DEFAULT_DEPENDENCY_MANIFEST));
    TextStream text(0x9E3779B97F4A7C15ull);
    std::string bytes;
    for (int i = 0; ok && i < shape.files; ++i) {
        auto const sub = folder / "attachments" / str_cat("d", i / 100);
        if (i % 100 == 0)
            fs::create_directories(sub, error);
        text.fill(bytes, shape.bytes_per_file + static_cast<std::size_t>(i % 7));
        ok = !error && write_file(sub / str_cat("n", i, ".md"), bytes);
    }
    return ok;
}

inline std::expected<template_package_broker::VerifiedPackage, std::string> build(
    fs::path const& source, fs::path const& archive, fs::path const& work)
{
    fs::create_directories(work);
    auto const archive_folder = file_system::HeldFolder::open_base(fs::absolute(archive).parent_path());
    auto const work_folder = file_system::HeldFolder::open_base(fs::absolute(work));
    if (!archive_folder || !work_folder)
        return std::unexpected(std::string("the bench's folders did not open"));
    return template_package_broker::build_v2_archive({ .template_dir = source,
        .archive_folder = *archive_folder,
        .archive_name = archive.filename().string(),
        .work_folder = *work_folder,
        .connector_verifier = [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        .skill_verifier = [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        .maintenance_check = [](fs::path const&) -> std::expected<void, std::string> { return {}; } });
}

// A template folder of the shape and its package, both in `folder`; false (with a message) when either fails.
inline bool make_package(fs::path const& folder, Shape const& shape, fs::path const& archive)
{
    if (!write_template(folder / "source", shape)) {
        std::fprintf(stderr, "cannot write the template in %s\n", folder.c_str());
        return false;
    }
    auto const built = build(folder / "source", archive, folder / "build");
    std::error_code ignored;
    fs::remove_all(folder / "build", ignored);
    if (!built) {
        std::fprintf(stderr, "cannot build the package: %s\n", built.error().c_str());
        return false;
    }
    return true;
}

struct TreeCount {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(TreeCount const&) const = default;
};

inline TreeCount count_tree(fs::path const& folder)
{
    TreeCount count;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            ++count.files;
            count.bytes += it->file_size(error);
        }
    }
    return count;
}

inline std::string quoted(fs::path const& path) { return str_cat("'", path.string(), "'"); }

// The shell's way to unpack, hash every file and flush: unzip, openssl over every file, sync of the file system.
inline std::string unpack_peer_command(fs::path const& archive, fs::path const& into)
{
    return "unzip -qq -d " + quoted(into) + " " + quoted(archive) + " && find " + quoted(into)
        + " -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null && sync -f " + quoted(into);
}

inline constexpr char const* UNPACK_PEER = "unzip -qq -d + openssl dgst -sha256 + sync -f";

// Runs a shell command and times it; a negative time when it fails.
inline double timed_command(std::string const& command)
{
    auto const start = std::chrono::steady_clock::now();
    int const status = std::system(command.c_str());
    double const seconds = bench_report::seconds_since(start);
    return status == 0 ? seconds : -1;
}

// Flushes whatever the work folder's file system still holds dirty (the trees removed after the last side ran,
// above all), untimed, so that neither side's sync pays for what the other left behind.
inline void settle_file_system(fs::path const& folder)
{
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::syncfs(fd);
    ::close(fd);
}

} // namespace bench_package
