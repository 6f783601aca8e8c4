/*
 * Turns log file names into a key and an index, and makes new names from them. Both listing
 * functions pass the names of regular files through parse_runtime_log_name and sort what it
 * accepts with log_file_before, which puts the current file last. next_log_file_name reads the
 * same keys to pick an index above those in use for the minute. The length of a key tells the two
 * name forms apart, so the ordering and naming code slices it at fixed positions without checking
 * its shape again.
 */
#include "logging/log_files.h"

#include "file_system/file_system.h"
#include "support/ascii.h"
#include "support/str_cat.h"
#include "support/utf8.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace logging {

namespace fs = std::filesystem;

bool is_valid_time_key(std::string_view text)
{
    if (text.size() != TIME_KEY_LENGTH)
        return false;
    for (std::size_t i = 0; i < TIME_KEY_LENGTH; ++i) {
        bool dash = i == 4 || i == 7 || i == 10 || i == 13;
        if (dash ? text[i] != '-' : !ascii::is_digit(text[i]))
            return false;
    }
    return true;
}

static bool is_file_key(std::string_view text)
{
    // The length test comes first so that the fixed positions after it are in range: the sign at
    // 3, the offset digits at 4 to 7, the time key at 9 to 24 and the Z at 25.
    return text.size() == FILE_KEY_LENGTH && text.starts_with("UTC") && (text[3] == '+' || text[3] == '-')
        && std::all_of(text.begin() + 4, text.begin() + 8, [](char c) { return ascii::is_digit(c); })
        && text[8] == '_' && is_valid_time_key(text.substr(9, TIME_KEY_LENGTH)) && text[25] == 'Z';
}

// "-N" with N decimal, at least 1, within 64 bits; a leading "+" is accepted.
static std::optional<std::uint64_t> parse_index_suffix(std::string_view suffix)
{
    // Two characters at least, so that digits[0] below exists.
    if (suffix.size() < 2 || suffix[0] != '-')
        return std::nullopt;
    auto digits = suffix.substr(1);
    // from_chars takes no leading plus, so it is dropped here; "-+" then leaves no digits and is
    // refused.
    if (digits[0] == '+')
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::is_digit(c); }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number past 64 bits comes back as an error. Zero is refused so that index 0 stands for a
    // name without a suffix.
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0)
        return std::nullopt;
    return value;
}

std::optional<ParsedLogName> parse_runtime_log_name(std::string_view file_name)
{
    if (!file_name.ends_with(".log"))
        return std::nullopt;
    auto stem = file_name.substr(0, file_name.size() - 4);
    if (stem.size() <= 15)
        return std::nullopt;
    // A stem of 26 or more characters may still be a time key with a long index, so a failed file
    // key falls through to the shorter form. "2025-03-04-05-06-12" is too short for the first and
    // gives index 12 by the second.
    for (auto length : {FILE_KEY_LENGTH, TIME_KEY_LENGTH}) {
        if (stem.size() < length)
            continue;
        auto key = stem.substr(0, length);
        bool shaped = length == FILE_KEY_LENGTH ? is_file_key(key) : is_valid_time_key(key);
        if (!shaped)
            continue;
        if (stem.size() == length)
            return ParsedLogName{std::string(key), 0};
        if (auto index = parse_index_suffix(stem.substr(length)))
            return ParsedLogName{std::string(key), *index};
    }
    return std::nullopt;
}

namespace {

// The views point into the ParsedLogName it was made from, which must outlive it.
struct OrderKey {
    bool current_form;
    std::string_view time;
    std::uint64_t index;
    std::string_view offset;
};

OrderKey order_key(ParsedLogName const& name)
{
    std::string_view key = name.key;
    if (key.size() == FILE_KEY_LENGTH)
        return {true, key.substr(9, TIME_KEY_LENGTH), name.index, key.substr(0, 8)};
    return {false, key, name.index, {}};
}

} // namespace

bool log_file_before(ParsedLogName const& a, ParsedLogName const& b)
{
    auto x = order_key(a);
    auto y = order_key(b);
    // Differing forms are settled here: the one named by time alone goes first.
    if (x.current_form != y.current_form)
        return !x.current_form;
    if (x.time != y.time)
        return x.time < y.time;
    if (x.index != y.index)
        return x.index < y.index;
    return x.offset < y.offset;
}

void sort_log_files(std::vector<ParsedLogFile>& files)
{
    // Names such as "-1" and "-01" parse to the same index and compare equal; a stable sort leaves
    // them in listing order.
    std::stable_sort(files.begin(), files.end(), [](ParsedLogFile const& a, ParsedLogFile const& b) {
        return log_file_before(ParsedLogName{a.key, a.index}, ParsedLogName{b.key, b.index});
    });
}

std::expected<std::vector<ParsedLogFile>, std::string> collect_parsed_log_files(fs::path const& folder)
{
    std::vector<ParsedLogFile> files;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error == std::errc::no_such_file_or_directory)
        return files;
    if (error)
        return std::unexpected(error.message());
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            return std::unexpected(error.message());
        auto const& entry = *entries;
        // An entry whose status cannot be read does not count as regular and is skipped; a
        // separate error code keeps that from ending the listing.
        std::error_code type_error;
        if (entry.symlink_status(type_error).type() != fs::file_type::regular)
            continue;
        auto const name = entry.path().filename().native();
        if (!utf8::is_valid(name))
            continue;
        auto parsed = parse_runtime_log_name(name);
        if (!parsed)
            continue;
        files.push_back(ParsedLogFile{entry.path(), std::move(parsed->key), parsed->index});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and its error
    // is seen here.
    if (error)
        return std::unexpected(error.message());
    sort_log_files(files);
    return files;
}

std::string log_file_key(LogInstant instant, UtcOffset offset)
{
    return str_cat(time_zone_text(offset), "_", utc_time_key(instant), "Z");
}

std::expected<std::vector<ParsedLogFile>, std::string> collect_parsed_log_files_at(int folder_fd, fs::path const& folder)
{
    auto entries = file_system::list_directory_at(folder_fd);
    if (!entries)
        return std::unexpected(std::system_category().message(entries.error().error_number));
    std::vector<ParsedLogFile> files;
    for (auto const& entry : *entries) {
        if (entry.kind != file_system::EntryKind::RegularFile || !utf8::is_valid(entry.name))
            continue;
        auto parsed = parse_runtime_log_name(entry.name);
        if (!parsed)
            continue;
        files.push_back(ParsedLogFile{folder / entry.name, std::move(parsed->key), parsed->index});
    }
    sort_log_files(files);
    return files;
}

std::string current_log_file_key()
{
    // One clock reading serves both parts, so the offset is the one in force at the minute named.
    auto now = std::chrono::system_clock::now();
    return log_file_key(now, local_utc_offset_at(now));
}

std::string next_log_file_name(std::vector<ParsedLogFile> const& files, std::string_view key)
{
    std::string_view time = key.size() == FILE_KEY_LENGTH ? key.substr(9, TIME_KEY_LENGTH) : key;
    std::optional<std::uint64_t> largest;
    for (auto const& file : files) {
        // The offset is left out of the comparison: with UTC+0100_2025-03-04-05-06Z-2.log present,
        // a UTC+0200 key of that minute gets "-3".
        if (file.key.size() != FILE_KEY_LENGTH || std::string_view(file.key).substr(9, TIME_KEY_LENGTH) != time)
            continue;
        largest = std::max(largest.value_or(0), file.index);
    }
    if (!largest)
        return str_cat(key, ".log");
    // A lone file without a suffix counts as index 0, so the second file of a minute gets "-1".
    return str_cat(key, "-", *largest + 1, ".log");
}

} // namespace logging
