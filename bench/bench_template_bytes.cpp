// The template bytes answer next to its floor: a 100 MiB reply from the usage-service fake on loopback comes
// through corvenath_tovrel_template_bytes and becomes the command's ready answer text, the "[n,n,...]" list the
// interface reads; the floor writes the same bytes' list with std::to_chars into one string already reserved.
// Prints both times, the ratio (target: at most 3) and the peak resident memory against the answer's size.
// Usage: bench_template_bytes [pairs]   (needs node on PATH)
#include "core/bridge/command_error.h"
#include "auth/corvenath/tovrel_allow_lists.h"
#include "auth/corvenath/tovrel_api/listing_queries.h"
#include "bench_report.h"
#include "logging/log_batch_writer.h"
#include "support/fake_http_service.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t REPLY_BYTES = 104'857'600;
constexpr char const* BYTES_PATH = "/api/tovrel/template-assets/bench-asset";

double peak_rss_mib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// 100 printable characters: the reply repeats them, so every byte has a known value.
std::string reply_block()
{
    std::string block;
    for (int i = 0; i < 100; ++i)
        block.push_back(static_cast<char>(' ' + (i * 37) % 95));
    return block;
}

std::string floor_text(std::string_view bytes)
{
    std::string text(bytes.size() * 4 + 2, '\0');
    char* out = text.data();
    *out++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            *out++ = ',';
        out = std::to_chars(out, out + 3, static_cast<unsigned char>(bytes[i])).ptr;
    }
    *out++ = ']';
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    auto const plan = bench_report::plan_from_arguments(argc, argv);
    auto const folder = bench_report::work_folder("bench_template_bytes");
    ::setenv("HOME", folder.c_str(), 1); // the network records go to a throw-away log folder
    auto service = test_support::FakeHttpService::start_fake("fake_marketplace.mjs", test_support::FakeHttpService::Tls::Off,
                                                             "--quiet");
    if (!service) {
        std::fprintf(stderr, "bench_template_bytes: the usage-service fake did not start (is node on PATH?)\n");
        bench_report::missed("template_bytes", "to_chars floor", bench_report::Better::Lower, 3, "no fake");
        return 1;
    }
    auto const block = reply_block();
    service->script("GET", BYTES_PATH,
                    nlohmann::json::array({{{"bodyRepeat", {{"text", block}, {"count", REPLY_BYTES / block.size()}}},
                                            {"repeat", true}}}));

    bench_report::PairedRounds kept;
    double ours_peak = 0;
    double answer_mib = 0;
    bool exact = true;
    bool called = true;
    bench_report::take_pairs(plan, {&kept}, [&](int round) {
        auto const start = Clock::now();
        auto bytes = auth_corvenath::corvenath_tovrel_template_bytes(service->http_base(), "bench-token", BYTES_PATH,
            std::nullopt, std::nullopt, auth_corvenath::tovrel_allow_list_rules());
        if (!bytes) {
            std::fprintf(stderr, "bench_template_bytes: the bytes call failed: %s\n", bytes.error().c_str());
            called = false;
            return false;
        }
        ReadyJson const answer(auth_corvenath::byte_array_json_text(*bytes));
        auto const ours = bench_report::seconds_since(start);
        if (round == 0)
            ours_peak = peak_rss_mib();
        auto const answer_text = answer.text();
        answer_mib = static_cast<double>(answer_text.size()) / (1024.0 * 1024.0);

        auto const floor_start = Clock::now();
        auto const expected = floor_text(*bytes);
        auto const floor = bench_report::seconds_since(floor_start);
        exact = bytes->size() == REPLY_BYTES && answer_text == expected;
        kept.add(round, ours, floor);
        return exact;
    });
    if (!called) {
        bench_report::missed("template_bytes", "to_chars floor", bench_report::Better::Lower, 3, "call failed");
        return 1;
    }
    std::printf("100 MiB of template bytes: kelvo %.2f s (fetch and answer text), to_chars floor %.2f s, ratio %.2f "
                "(medians of %zu pairs)\n", kept.our_median(), kept.peer_median(), kept.ratio(), kept.pairs());
    std::printf("answer text %.0f MiB, peak RSS after kelvo's first run %.0f MiB (%.2fx the answer; target < 4x)\n",
                answer_mib, ours_peak, answer_mib > 0 ? ours_peak / answer_mib : 0.0);
    if (!exact)
        bench_report::missed("template_bytes", "to_chars floor", bench_report::Better::Lower, 3, "answer differs");
    else
        bench_report::row("template_bytes", "to_chars floor", kept, bench_report::Better::Lower, 3);
    logging::shutdown_logging();
    service.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return exact ? 0 : 1;
}
