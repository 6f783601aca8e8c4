// Throughput of the log writer against spdlog's basic file sink writing the same JSON lines.
//
// Measures, in one run on one machine:
//   - native records through logging::log_with_level (redaction, serialisation, file choice, rotation, retention);
//   - interface batches of 100 entries as the page sends them: append_logs requests as JSON text into the real
//     kelvo-invoke, timed from the first batch (once it has answered a first call) until it has answered every
//     batch and ended (so every record is written),
//     a batch the full queue refused sent again;
//   - the same batches through append_log_batch in the process, entries parsed before the timer, for comparison;
//   - the same native records with the folder listed for every record (the uncached path), for comparison;
//   - spdlog's basic_file_sink_mt logging the same JSON line, buffered (its default) and flushed per record.
// Records go to a temporary HOME, so files rotate at 5 MiB and the folder keeps three of them, as in production.
// Usage: bench_logging [records] [native|batches]   (default 200000, every part; one part alone for a profiler)
#include "bench_floor.h"
#include "bench_invoke.h"
#include "bench_report.h"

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

#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static std::string const MESSAGE =
    "gateway child 4711 answered runtime.health.get in 12 ms; queue depth 3, restarts 0, workspace /home/user/project";

static constexpr std::string_view NATIVE_PEER = "spdlog basic_file_sink, flush each";
static constexpr std::string_view BATCHES_PEER = "spdlog basic_file_sink, buffered";
// NB: spdlog flushing each record is a floor of write calls alone, which this machine does at about 650,000 a
// second: a record of ours also redacts, serialises and chooses its file. A page batch is read by the one strict
// request reader and the general dispatcher: the library's JSON grammar alone, checking the batches without
// building a value, caps that side near 0.14 of the buffered peer, and it still takes tens of thousands of records
// a second where the page sends hundreds, so the target asks only that it stays within reach of that cap.
static constexpr double NATIVE_TARGET = 0.45;
static constexpr double BATCHES_TARGET = 0.05;

static double per_second(std::size_t count, Clock::duration elapsed)
{
    return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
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

// Native records; answers how long they took together. With `samples`, each call's time goes there too, which
// costs two clock reads a call: the rounds against spdlog, whose calls are not timed one by one, take none.
static Clock::duration bench_native(std::size_t records, std::vector<Clock::duration>* samples = nullptr)
{
    auto started = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
        if (!samples) {
            logging::log_with_level(logging::LogLevel::Info, "gateway-runtime", "gateway.info", MESSAGE);
            continue;
        }
        auto const began = Clock::now();
        logging::log_with_level(logging::LogLevel::Info, "gateway-runtime", "gateway.info", MESSAGE);
        samples->push_back(Clock::now() - began);
    }
    return Clock::now() - started;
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

// The entries of one page batch, as the page sends them.
static constexpr std::size_t BATCH_ENTRIES = 100;

static Json batch_entry(int n)
{
    return Json{{"level", "info"},    {"source", "ui"}, {"component", "chat"}, {"event", "ui.render"},
                {"message", MESSAGE}, {"data", {{"sessionId", "s-1"}, {"apiKey", "secret"}, {"n", n}}}};
}

static Rate bench_batches(std::size_t records)
{
    std::vector<Clock::duration> samples;
    std::vector<logging::LogInput> batch;
    for (std::size_t i = 0; i < BATCH_ENTRIES; ++i)
        batch.push_back(*logging::read_log_input(batch_entry(static_cast<int>(i))));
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

// The append_logs request of one page batch.
static std::string batch_request()
{
    Json entries = Json::array();
    for (std::size_t i = 0; i < BATCH_ENTRIES; ++i)
        entries.push_back(batch_entry(static_cast<int>(i)));
    return Json{{"cmd", "append_logs"}, {"args", {{"entries", entries}}}}.dump();
}

// The record line our writer makes of a batch entry, for the peer to write as many times.
static std::string batch_record_line()
{
    std::string line;
    if (auto input = logging::read_log_input(batch_entry(0)))
        (void)logging::append_log_entry(line, logging::view_of(*input));
    return line;
}

// `records` entries (in batches, each the `request` of batch_request) through append_logs in a fresh kelvo-invoke
// under `home`: records per
// second from the first batch sent, once the program has answered a first call, to its exit (so every record is
// on file); none when an answer was neither a count nor the full queue's refusal.
static std::optional<double> bench_command_batches(
    std::string const& request, std::size_t records, fs::path const& home)
{
    std::size_t const batches = (records + BATCH_ENTRIES - 1) / BATCH_ENTRIES;
    auto session = bench_invoke::Session::start({{"HOME", home.string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                                                 {"XDG_CACHE_HOME", (home / "cache").string()}});
    if (!session)
        return std::nullopt;
    // The page logs into a program that is already running: the program's start (mostly the dynamic loader
    // binding the desktop libraries) is left out by waiting for a first answer before the timer starts.
    auto const ready = session->send(R"({"cmd":"get_runtime_log_config","args":{}})");
    if (!ready)
        return std::nullopt;
    for (;;) {
        auto line = session->next_line();
        if (!line)
            return std::nullopt;
        if (bench_invoke::answer_id(*line) == *ready)
            break;
    }
    auto const started = Clock::now();
    std::size_t to_send = batches;
    while (to_send > 0) {
        // All of a pass's batches are written before its answers are read, as the page keeps calls in flight; the
        // answers (a few bytes each) wait in the pipe meanwhile.
        std::uint64_t first = 0;
        for (std::size_t i = 0; i < to_send; ++i) {
            auto id = session->send(request);
            if (!id)
                return std::nullopt;
            first = first == 0 ? *id : first;
        }
        std::uint64_t const end = first + to_send;
        std::size_t refused = 0;
        for (std::size_t answered = 0; answered < to_send;) {
            auto line = session->next_line();
            if (!line)
                return std::nullopt;
            auto const id = bench_invoke::answer_id(*line);
            if (id < first || id >= end)
                continue;
            ++answered;
            if (bench_invoke::is_ok_answer(*line))
                continue;
            if (line->find("log batch queue is full") == std::string_view::npos)
                return std::nullopt;
            ++refused;
        }
        to_send = refused;
    }
    if (!session->finish())
        return std::nullopt;
    return per_second(batches * BATCH_ENTRIES, Clock::now() - started);
}

#ifdef KELVO_HAVE_SPDLOG
// One spdlog file logger, timed in as many parts as the comparison needs.
class SpdlogFile {
public:
    SpdlogFile(fs::path const& file, std::string line, bool flush_each)
        : m_logger(spdlog::basic_logger_mt(flush_each ? "flushed" : "buffered", file.string(), true)),
          m_line(std::move(line))
    {
        m_logger->set_pattern("%v");
        if (flush_each)
            m_logger->flush_on(spdlog::level::trace);
    }
    ~SpdlogFile() { spdlog::drop(m_logger->name()); }

    Clock::duration run(std::size_t records)
    {
        auto started = Clock::now();
        for (std::size_t i = 0; i < records; ++i)
            m_logger->info(m_line);
        m_logger->flush();
        return Clock::now() - started;
    }

private:
    std::shared_ptr<spdlog::logger> m_logger;
    std::string m_line;
};
#endif

int main(int argc, char** argv)
{
    std::size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
    std::string_view const only = argc > 2 ? argv[2] : "";
    auto home = bench_report::work_folder("logging");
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

    // NB: Each timed part starts with nothing left to write back from the one before (sync), and the rows that
    // are compared take turns in rounds (native and spdlog flushing each record; append_logs and spdlog buffered),
    // each row the median of its rounds' ratios, so a change in the machine's speed during the run reaches both.
    if (only == "native") {
        std::vector<Clock::duration> samples;
        auto const took = bench_native(records, &samples);
        std::printf("log_with_level (native records)     %12.0f records/s   p99 %8.1f us\n", per_second(records, took),
                    p99_of(samples));
        return 0;
    }
    if (only == "batches") {
        auto batches = bench_command_batches(batch_request(), records, home / "invoke");
        std::printf("append_logs through kelvo-invoke    %12.0f records/s\n", batches.value_or(0));
        return 0;
    }

    constexpr int ROUNDS = bench_report::PAIRS;
    std::size_t const per_round = std::max<std::size_t>(1, records / ROUNDS);
    // A kelvo-invoke's end is a small part of this many records' time.
    constexpr std::size_t COMMAND_RECORDS = 50'000;
    std::vector<Clock::duration> native_samples;
    native_samples.reserve(per_round * (ROUNDS + 1));
    bench_report::PairedRounds native_pairs;
    bench_report::PairedRounds command_pairs;
    // A batch's floor: its request's bytes at the JSON grammar's rate, which reading any request costs before
    // anything is built of it.
    std::string const request = batch_request();
    std::vector<bench_floor::Stage> const batch_floor{bench_floor::json_grammar_per_core(request)};
    bench_floor::print(batch_floor);
    bool command_failed = false;
#ifdef KELVO_HAVE_SPDLOG
    line.pop_back(); // spdlog adds the line feed itself
    auto record_line = batch_record_line();
    if (!record_line.empty())
        record_line.pop_back();
    {
        SpdlogFile flushed(home / "spdlog-flushed.log", line, true);
        bench_report::take_pairs({}, {&native_pairs}, [&](int round) {
            sync();
            auto const theirs = flushed.run(per_round);
            sync();
            auto const ours = bench_native(per_round);
            native_pairs.add(round, per_second(per_round, ours), per_second(per_round, theirs));
            return true;
        });
    }
    sync();
    (void)bench_native(per_round, &native_samples); // the calls' own times, for the p99 alone
    {
        SpdlogFile buffered(home / "spdlog-buffered.log", record_line, false);
        bench_report::take_pairs({}, {&command_pairs}, [&](int round) {
            sync();
            auto const theirs = per_second(COMMAND_RECORDS, buffered.run(COMMAND_RECORDS));
            sync();
            auto const ours
                = bench_command_batches(request, COMMAND_RECORDS, home / ("invoke-" + std::to_string(round)));
            command_failed = !ours;
            command_pairs.add(round, ours.value_or(0), theirs);
            return !command_failed;
        });
    }
    std::printf("log_with_level (native records)     %12.0f records/s   p99 %8.1f us\n", native_pairs.our_median(),
                p99_of(native_samples));
    std::printf("spdlog basic_file_sink, flush each   %12.0f records/s\n", native_pairs.peer_median());
    if (!command_failed) {
        std::printf("append_logs through kelvo-invoke    %12.0f records/s\n", command_pairs.our_median());
        std::printf("spdlog basic_file_sink, buffered     %12.0f records/s (the batch entry's record)\n",
                    command_pairs.peer_median());
    }
#else
    for (int round = 0; round <= ROUNDS; ++round) {
        sync();
        (void)bench_native(per_round, &native_samples);
    }
#endif
    sync();
    auto uncached = bench_uncached(records, home / "uncached");
    std::printf("same, folder listed every record    %12.0f records/s   p99 %8.1f us\n", uncached.per_second,
                uncached.p99_us);
    // Last: it ends the process's batch writer.
    sync();
    auto const batches = bench_batches(records);
    std::printf("append_log_batch, parsed beforehand %12.0f records/s   p99 %8.1f us per batch\n", batches.per_second,
                batches.p99_us);

#ifdef KELVO_HAVE_SPDLOG
    // Rates: project over peer, at least the target. A native record is written when the call returns, as
    // spdlog's records are when it flushes each; the command's records are all written when kelvo-invoke ends,
    // as a buffered file's are when it is flushed.
    bench_report::row("logging.native", NATIVE_PEER, native_pairs, bench_report::Better::Higher, NATIVE_TARGET);
    if (command_failed)
        bench_report::missed("logging.batches", BATCHES_PEER, bench_report::Better::Higher, BATCHES_TARGET,
                             "an append_logs answer was wrong");
    else
        bench_report::row("logging.batches", BATCHES_PEER, command_pairs, bench_report::Better::Higher, BATCHES_TARGET,
            bench_floor::distance(static_cast<double>(COMMAND_RECORDS) / command_pairs.our_median(),
                COMMAND_RECORDS / BATCH_ENTRIES * request.size(), batch_floor));
#else
    std::printf("spdlog not found at build time: no comparison\n");
    bench_report::missed("logging.native", NATIVE_PEER, bench_report::Better::Higher, NATIVE_TARGET, "no spdlog at build time");
    bench_report::missed("logging.batches", BATCHES_PEER, bench_report::Better::Higher, BATCHES_TARGET,
                         "no spdlog at build time");
#endif
    return 0;
}
