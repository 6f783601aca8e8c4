// Throughput of the log writer against spdlog's basic file sink writing the same JSON lines.
//
// Measures, in one run on one machine:
//   - native records through logging::log_with_level (redaction, serialisation, file choice, rotation, retention);
//   - interface batches of 100 entries through append_log_batch and the writer thread, until written;
//   - the same native records with the folder listed for every record (the uncached path), for comparison;
//   - spdlog's basic_file_sink_mt logging the same JSON line, buffered (its default) and flushed per record.
// Records go to a temporary HOME, so files rotate at 5 MiB and the folder keeps three of them, as in production.
// Usage: bench_logging [records] [native|batches]   (default 200000, every part; one part alone for a profiler)
#include "logging/log_batch_writer.h"
#include "logging/log_folder_writer.h"
#include "logging/log_input.h"
#include "logging/log_serializer.h"
#include "logging/log_writer.h"
#include "logging/runtime_log_config.h"

#ifdef KELVO_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static std::string const MESSAGE =
    "gateway child 4711 answered runtime.health.get in 12 ms; queue depth 3, restarts 0, workspace /home/user/project";

static double per_second(std::size_t count, Clock::duration elapsed)
{
    return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

static fs::path make_home()
{
    std::string pattern = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

struct Rate {
    double per_second = 0;
    double p99_us = 0; // of one call: a record written, or a batch offered
};

static double p99_of(std::vector<Clock::duration>& samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return std::chrono::duration<double, std::micro>(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)])
        .count();
}

static Rate bench_native(std::size_t records)
{
    std::vector<Clock::duration> samples;
    samples.reserve(records);
    auto started = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
        auto const began = Clock::now();
        logging::log_with_level(logging::LogLevel::Info, "gateway-runtime", "gateway.info", MESSAGE);
        samples.push_back(Clock::now() - began);
    }
    double const rate = per_second(records, Clock::now() - started);
    return Rate{.per_second = rate, .p99_us = p99_of(samples)};
}

static Rate bench_uncached(std::size_t records, fs::path const& folder)
{
    std::vector<Clock::duration> samples;
    samples.reserve(records);
    logging::LogFolderWriterOptions options;
    options.watch_folder = false;
    logging::LogFolderWriter writer(options);
    logging::LogInputView input{.level = "info", .source = logging::NATIVE_SOURCE, .component = "gateway-runtime",
                                .event = "gateway.info", .message = MESSAGE};
    auto started = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
        auto const began = Clock::now();
        std::string line;
        (void)logging::append_log_entry(line, input);
        (void)writer.append(folder, line);
        samples.push_back(Clock::now() - began);
    }
    double const rate = per_second(records, Clock::now() - started);
    return Rate{.per_second = rate, .p99_us = p99_of(samples)};
}

static Rate bench_batches(std::size_t records)
{
    std::vector<Clock::duration> samples;
    std::vector<logging::LogInput> batch;
    for (int i = 0; i < 100; ++i) {
        Json entry = {{"level", "info"},  {"source", "ui"},  {"component", "chat"}, {"event", "ui.render"},
                      {"message", MESSAGE}, {"data", {{"sessionId", "s-1"}, {"apiKey", "secret"}, {"n", i}}}};
        batch.push_back(*logging::read_log_input(entry));
    }
    std::size_t sent = 0;
    auto started = Clock::now();
    while (sent < records) {
        auto const began = Clock::now();
        auto accepted = logging::append_log_batch(batch);
        samples.push_back(Clock::now() - began);
        if (!accepted) {
            // The writer is behind: the queue is full. Offer again once it has made room.
            std::this_thread::yield();
            continue;
        }
        sent += *accepted;
    }
    logging::shutdown_logging(std::chrono::minutes(5));
    double const rate = per_second(sent, Clock::now() - started);
    return Rate{.per_second = rate, .p99_us = p99_of(samples)};
}

#ifdef KELVO_HAVE_SPDLOG
static double bench_spdlog(std::size_t records, fs::path const& file, std::string const& line, bool flush_each)
{
    auto logger = spdlog::basic_logger_mt(flush_each ? "flushed" : "buffered", file.string(), true);
    logger->set_pattern("%v");
    if (flush_each)
        logger->flush_on(spdlog::level::trace);
    auto started = Clock::now();
    for (std::size_t i = 0; i < records; ++i)
        logger->info(line);
    logger->flush();
    auto rate = per_second(records, Clock::now() - started);
    spdlog::drop(logger->name());
    return rate;
}
#endif

int main(int argc, char** argv)
{
    std::size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
    std::string_view const only = argc > 2 ? argv[2] : "";
    auto home = make_home();
    struct RemoveHome {
        fs::path path;
        ~RemoveHome()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } const remove_home{home};
    setenv("HOME", home.c_str(), 1);
    unsetenv("USERPROFILE");
    unsetenv("KELVO_DEBUG");
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    (void)logging::replace_runtime_log_config({});

    std::string line;
    logging::LogInputView sample{.level = "info", .source = logging::NATIVE_SOURCE, .component = "gateway-runtime",
                                 .event = "gateway.info", .message = MESSAGE};
    (void)logging::append_log_entry(line, sample);
    std::printf("record: %zu bytes, %zu records per run\n", line.size(), records);

    if (only == "native") {
        auto native = bench_native(records);
        std::printf("log_with_level (native records)     %12.0f records/s   p99 %8.1f us\n", native.per_second,
                    native.p99_us);
        return 0;
    }
    if (only == "batches") {
        auto batches = bench_batches(records);
        std::printf("append_logs, batches of 100         %12.0f records/s   p99 %8.1f us per batch\n",
                    batches.per_second, batches.p99_us);
        return 0;
    }

    auto native = bench_native(records);
    auto uncached = bench_uncached(records, home / "uncached");
    std::printf("log_with_level (native records)     %12.0f records/s   p99 %8.1f us\n", native.per_second,
                native.p99_us);
    std::printf("same, folder listed every record    %12.0f records/s   p99 %8.1f us\n", uncached.per_second,
                uncached.p99_us);

#ifdef KELVO_HAVE_SPDLOG
    line.pop_back(); // spdlog adds the line feed itself
    auto buffered = bench_spdlog(records, home / "spdlog-buffered.log", line, false);
    auto flushed = bench_spdlog(records, home / "spdlog-flushed.log", line, true);
    std::printf("spdlog basic_file_sink, buffered     %12.0f records/s\n", buffered);
    std::printf("spdlog basic_file_sink, flush each   %12.0f records/s\n", flushed);
#endif

    auto batches = bench_batches(records);
    std::printf("append_logs, batches of 100         %12.0f records/s   p99 %8.1f us per batch\n",
                batches.per_second, batches.p99_us);

#ifdef KELVO_HAVE_SPDLOG
    std::printf("ratio native / spdlog buffered      %12.2f\n", native.per_second / buffered);
    std::printf("ratio native / spdlog flush each    %12.2f   (target >= 0.50)\n", native.per_second / flushed);
    std::printf("ratio batches / spdlog buffered     %12.2f   (target >= 0.50)\n", batches.per_second / buffered);
#else
    std::printf("spdlog not found at build time: no comparison\n");
#endif
    return 0;
}
