// Verification and extraction of a v2 template package against the system tools that do the same work: the
// package (2,000 small files and 3 large ones, about 90 MiB) is built at run time, written straight to a file
// in tmpfs, then in one run:
//   - template_package_broker::verify_and_extract into a fresh staging folder in tmpfs;
//   - `sha256sum` of the archive plus `unzip -tqq` of it (hashing the whole file, then inflating and
//     CRC-checking every entry), the nearest thing a shell has to the same checks.
// Prints both times, their ratio (target: at most 1.2) and the process's peak RSS (target: under 64 MiB, since
// extraction streams every entry through one 64 KiB buffer).
// Usage: bench_package_verify [folder]   (default /dev/shm, else the temporary folder)
#include "support/sha256.h"
#include "template_package_broker/package_verification.h"
#include "zip/sink.h"
#include "zip/writer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace broker = template_package_broker;

constexpr int SMALL_FILES = 2000;
constexpr std::size_t SMALL_BYTES = 2048;
constexpr int LARGE_FILES = 3;
constexpr std::size_t LARGE_BYTES = 28u << 20;
constexpr std::size_t CHUNK = 1 << 16;

// Appends to a file with positioned writes, so the archive never sits in memory.
class BenchFileSink final : public zip::Sink {
public:
    explicit BenchFileSink(int fd) : m_fd(fd) {}
    std::expected<void, zip::ZipError> append(std::span<std::uint8_t const> bytes) override
    {
        auto wrote = overwrite(m_size, bytes);
        if (wrote)
            m_size += bytes.size();
        return wrote;
    }
    std::expected<void, zip::ZipError> overwrite(std::uint64_t offset, std::span<std::uint8_t const> bytes) override
    {
        if (::pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
            return std::unexpected(zip::ZipError { .kind = zip::ZipErrorKind::Output, .message = "pwrite failed" });
        return {};
    }
    std::uint64_t size() const override { return m_size; }

private:
    int m_fd;
    std::uint64_t m_size = 0;
};

// Text-like bytes that deflate to about a third: words from a small table in a pseudo-random order.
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

std::expected<void, zip::ZipError> bench_add(zip::Writer& writer, std::string const& path, std::size_t size,
    TextStream& text, nlohmann::ordered_json& files, std::map<std::string, std::string>& digests)
{
    auto started = writer.start_entry(path);
    if (!started)
        return started;
    sha256::Sha256 hash;
    std::string chunk;
    for (std::size_t done = 0; done < size; done += chunk.size()) {
        text.fill(chunk, std::min(CHUNK, size - done));
        hash.update(chunk);
        auto wrote = writer.write(std::span(reinterpret_cast<std::uint8_t const*>(chunk.data()), chunk.size()));
        if (!wrote)
            return wrote;
    }
    digests[path] = "sha256:" + hash.finish_hex();
    files[path] = size;
    return writer.finish_entry();
}

bool build_package(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    BenchFileSink sink(fd);
    zip::Writer writer(sink);
    TextStream text(0x9E3779B97F4A7C15ull);
    nlohmann::ordered_json sizes = nlohmann::ordered_json::object();
    std::map<std::string, std::string> digests;
    bool ok = bench_add(writer, "TEMPLATE.md", 200, text, sizes, digests).has_value();
    std::string const deps = R"({"schema_version":1,"dependencies":[]})";
    ok = ok && writer.add_entry("template-dependencies.json", std::span(reinterpret_cast<std::uint8_t const*>(deps.data()), deps.size()));
    digests["template-dependencies.json"] = "sha256:" + sha256::sha256_hex(deps);
    sizes["template-dependencies.json"] = deps.size();
    for (int i = 0; ok && i < SMALL_FILES; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "attachments/notes/n%04d.md", i);
        ok = bench_add(writer, name, SMALL_BYTES + static_cast<std::size_t>(i % 97), text, sizes, digests).has_value();
    }
    for (int i = 0; ok && i < LARGE_FILES; ++i)
        ok = bench_add(writer, "attachments/data/large" + std::to_string(i) + ".txt", LARGE_BYTES, text, sizes, digests)
                 .has_value();
    // The manifest goes last: only now are the digests known. The verifier does not mind the order.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::vector<broker::TemplatePackageFile> records;
    for (auto const& [file_path, digest] : digests) {
        records.push_back({ .path = file_path, .size = sizes[file_path].get<std::uint64_t>(), .sha256 = digest });
        list.push_back(broker::package_file_json(records.back()));
    }
    nlohmann::ordered_json manifest { { "format_version", 2 }, { "exported_at", 0 },
        { "template_dependencies_manifest", "template-dependencies.json" }, { "dependency_layout_version", 1 },
        { "files", list }, { "package_digest", broker::canonical_package_digest(records, 1).value_or("") } };
    auto const text_of_manifest = manifest.dump(2);
    ok = ok
        && writer.add_entry("manifest.json",
            std::span(reinterpret_cast<std::uint8_t const*>(text_of_manifest.data()), text_of_manifest.size()))
        && writer.finish();
    ::close(fd);
    return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path base = argc > 1 ? argv[1] : "/dev/shm";
    if (!std::filesystem::is_directory(base))
        base = std::filesystem::temp_directory_path();
    auto const folder = base / ("kelvo-bench-verify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto const archive = folder / "package.zip";
    if (!build_package(archive)) {
        std::fprintf(stderr, "bench_package_verify: cannot build the package\n");
        return 1;
    }
    std::printf("package: %.1f MiB archive, %d small and %d large files\n",
        static_cast<double>(std::filesystem::file_size(archive)) / (1 << 20), SMALL_FILES, LARGE_FILES);

    auto start = std::chrono::steady_clock::now();
    auto const verified = broker::verify_and_extract(archive, folder / "staging", {},
        [](auto const&, auto const&) -> std::expected<void, std::string> { return {}; },
        [](auto const&, auto const&, auto const&, auto const&) -> std::expected<void, std::string> { return {}; });
    double const ours = seconds_since(start);
    if (!verified) {
        std::fprintf(stderr, "bench_package_verify: verification failed: %s\n", verified.error().c_str());
        return 1;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);

    auto const quoted = "'" + archive.string() + "'";
    start = std::chrono::steady_clock::now();
    int const tools = std::system(("sha256sum " + quoted + " >/dev/null && unzip -tqq " + quoted + " >/dev/null").c_str());
    double const theirs = seconds_since(start);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (tools != 0) {
        std::fprintf(stderr, "bench_package_verify: sha256sum or unzip failed (%d)\n", tools);
        return 1;
    }
    std::printf("verify_and_extract: %.3f s (%llu files, %.1f MiB extracted)\n", ours,
        static_cast<unsigned long long>(verified->file_count), static_cast<double>(verified->extracted_bytes) / (1 << 20));
    std::printf("sha256sum + unzip -tqq: %.3f s\n", theirs);
    std::printf("ratio: %.2fx (target <= 1.2x)\n", ours / theirs);
    std::printf("peak RSS: %.1f MiB (target < 64 MiB)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
