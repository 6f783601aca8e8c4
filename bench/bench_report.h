// What every benchmark program shares: the folder its files go in and the rows of the summary that
// scripts/run-bench gathers. A row is one line on stdout,
//   summary: ID | peer | 1.31x | ±4% | 9 | <= 1.5x | met | 2.40x sha256
// (ratio, spread, pairs, target, verdict, distance to the machine's floor: bench_floor.h, "-" for a row without one)
// and run-bench prints every such line of every bench, in order, under one table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>
#include <sys/vfs.h>

namespace bench_report {

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The middle value; the mean of the two middle ones for an even count. An empty list gives 0.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    if (values.size() % 2 == 1)
        return values[middle];
    return (values[middle - 1] + values[middle]) / 2;
}

// How many timed pairs a row takes at least: the two sides run in turn (ours, peer, ours, peer, ...), and a row's
// ratio is the median of the pairs' own ratios, so a change in the machine's speed between pairs reaches both sides
// of each pair alike.
constexpr int PAIRS = 9;
// More pairs follow while a row's spread is above this (0.10 reads "±10%")...
constexpr double SPREAD_GOAL = 0.10;
// ...up to this many pairs...
constexpr int MOST_PAIRS = 40;
// ...and while the pairs beyond the first nine have taken less than this many seconds, so that a row which stays
// noisy cannot take the whole run past its ten minutes.
constexpr double EXTRA_SECONDS = 10;

// Both sides' figures (times or rates) of rounds run in turn. Rounds up to 0 only warm both sides and are not kept.
class PairedRounds {
public:
    void add(int round, double ours, double peer)
    {
        if (round <= 0)
            return;
        m_ours.push_back(ours);
        m_peer.push_back(peer);
        m_ratios.push_back(peer > 0 ? ours / peer : 0);
    }
    double our_median() const { return median(m_ours); }
    double peer_median() const { return median(m_peer); }
    std::size_t pairs() const { return m_ratios.size(); }
    // The median of the pairs' ratios, ours / peer.
    double ratio() const { return median(m_ratios); }
    // How far the ratio may be off, as a fraction of it (0.05 reads "±5%"): 1.58 interquartile ranges of the
    // pairs' ratios over the square root of their count, the half-width of a median's 95% interval (a box
    // plot's notch). Unlike the pairs' own scatter it narrows as pairs are added; at nine pairs it is about half
    // their interquartile range.
    double spread() const
    {
        if (m_ratios.size() < 2 || ratio() <= 0)
            return 0;
        auto sorted = m_ratios;
        std::sort(sorted.begin(), sorted.end());
        auto const quantile = [&](double q) {
            double const at = q * static_cast<double>(sorted.size() - 1);
            auto const low = static_cast<std::size_t>(at);
            auto const high = std::min(low + 1, sorted.size() - 1);
            return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
        };
        double const range = quantile(0.75) - quantile(0.25);
        return 1.58 * range / std::sqrt(static_cast<double>(sorted.size())) / ratio();
    }

private:
    std::vector<double> m_ours;
    std::vector<double> m_peer;
    std::vector<double> m_ratios;
};

// How many pairs the rows of one loop take: at least `least`; then more while a row's spread is above
// `spread_goal`, up to `most` pairs and while those further pairs have taken less than `extra_seconds`.
// `warm_ups` rounds come first and are not kept.
struct PairPlan {
    int least = PAIRS;
    int most = MOST_PAIRS;
    double spread_goal = SPREAD_GOAL;
    double extra_seconds = EXTRA_SECONDS;
    int warm_ups = 1;
};

// The plan of a bench program whose first argument, when given, is a count of pairs: exactly that many (at least
// `fewest`), as for a quick look; without it, `plan`.
inline PairPlan plan_from_arguments(int argc, char** argv, PairPlan plan = {}, int fewest = 1)
{
    if (argc > 1) {
        plan.least = std::max(fewest, std::atoi(argv[1]));
        plan.most = plan.least;
    }
    return plan;
}

// Runs `run_round(round)` for rounds 1 - plan.warm_ups, ..., 0 (warming), then 1, 2, ... until every row of `rows`
// (the PairedRounds the round fills) is as the plan asks. A round runs both sides of one pair and adds their
// figures to its rows; it returns false when a side failed, which ends the loop, and so does take_pairs.
template <class RunRound>
bool take_pairs(PairPlan const& plan, std::initializer_list<PairedRounds const*> rows, RunRound&& run_round)
{
    for (int round = 1 - plan.warm_ups; round <= 0; ++round) {
        if (!run_round(round))
            return false;
    }
    using Clock = std::chrono::steady_clock;
    auto const began = Clock::now();
    Clock::time_point least_taken;
    auto const settled = [&](int taken) {
        if (taken < plan.least)
            return false;
        if (taken == plan.least)
            least_taken = Clock::now();
        if (taken >= plan.most)
            return true;
        double const extra = std::chrono::duration<double>(Clock::now() - least_taken).count();
        double const pair = std::chrono::duration<double>(Clock::now() - began).count() / taken;
        // NB: Another pair is begun only when one of the average length still ends within the time.
        if (extra + pair > plan.extra_seconds)
            return true;
        return std::all_of(rows.begin(), rows.end(), [&](PairedRounds const* row) {
            return row->spread() <= plan.spread_goal;
        });
    };
    for (int round = 1; !settled(round - 1); ++round) {
        if (!run_round(round))
            return false;
    }
    return true;
}

inline std::string file_system_type(std::filesystem::path const& folder)
{
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL: return "ext4"; // ext2, ext3 and ext4 share one magic number
    case 0x01021994UL: return "tmpfs";
    case 0x794C7630UL: return "overlay";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    case 0x6969UL: return "nfs";
    default: break;
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
    return hex;
}

// The folder a bench works in: $KELVO_BENCH_DIR when set, else bench-work/ in the build folder (the parent of
// the bench/ folder the program lies in). Never tmpfs by default: files written there are never flushed, so a
// program that syncs what it writes would be measured against a peer that gets that for free.
// Prints "work folder: PATH (FSTYPE)" and gives a fresh, empty sub-folder named `name`.
inline std::filesystem::path work_folder(std::string_view name)
{
    namespace fs = std::filesystem;
    fs::path base;
    if (char const* chosen = std::getenv("KELVO_BENCH_DIR"); chosen && *chosen) {
        base = chosen;
    } else {
        std::error_code error;
        auto self = fs::read_symlink("/proc/self/exe", error);
        base = error ? fs::temp_directory_path() : self.parent_path().parent_path() / "bench-work";
    }
    auto folder = base / (std::string(name) + "-" + std::to_string(::getpid()));
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    std::printf("work folder: %s (%s)\n", folder.c_str(), file_system_type(folder).c_str());
    std::fflush(stdout);
    return folder;
}

enum class Better { Lower, Higher };

// "<= 1.5x", ">= 0.9x", "<= 1.25x": two decimals at most, at least one.
inline std::string target_text(Better better, double target)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", target);
    std::string digits = text;
    while (digits.back() == '0' && digits[digits.size() - 2] != '.')
        digits.pop_back();
    return (better == Better::Lower ? "<= " : ">= ") + digits + "x";
}

// "±4%": a spread as printed in a row.
inline std::string spread_text(double spread)
{
    char text[32];
    std::snprintf(text, sizeof text, "\u00b1%.0f%%", spread * 100);
    return text;
}

// One summary row. A time ratio is project/peer and should be at most `target`; a rate ratio is project/peer
// and should be at least `target`. `spread` is how far the ratio may be off (PairedRounds::spread) and `pairs` how
// many pairs it is the median of. The verdict is taken on the ratio as printed, so the two always agree. `floor`
// is the last column, bench_floor::distance's text.
inline void row(std::string_view id, std::string_view peer, double ratio, double spread, Better better, double target,
    std::size_t pairs, std::string_view floor = "-")
{
    double const shown = std::round(ratio * 100) / 100;
    double const goal = std::round(target * 100) / 100;
    bool met = better == Better::Lower ? shown <= goal : shown >= goal;
    std::printf("summary: %.*s | %.*s | %.2fx | %s | %zu | %s | %s | %.*s\n", static_cast<int>(id.size()), id.data(),
        static_cast<int>(peer.size()), peer.data(), shown, spread_text(spread).c_str(), pairs,
        target_text(better, target).c_str(), met ? "met" : "missed", static_cast<int>(floor.size()), floor.data());
    std::fflush(stdout);
}

// The row of rounds run in pairs: the median of the pairs' ratios, its spread and the count of pairs.
inline void row(std::string_view id, std::string_view peer, PairedRounds const& rounds, Better better, double target,
    std::string_view floor = "-")
{
    row(id, peer, rounds.ratio(), rounds.spread(), better, target, rounds.pairs(), floor);
}

// A row that has no ratio: the project's answer or the peer's was wrong, or a side could not run.
inline void missed(std::string_view id, std::string_view peer, Better better, double target, std::string_view reason)
{
    std::printf("summary: %.*s | %.*s | - | - | - | %s | missed (%.*s) | -\n", static_cast<int>(id.size()), id.data(),
        static_cast<int>(peer.size()), peer.data(), target_text(better, target).c_str(),
        static_cast<int>(reason.size()), reason.data());
    std::fflush(stdout);
}

} // namespace bench_report
