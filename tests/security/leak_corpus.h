// The leak corpus: marker secrets made at test time, and a scanner that looks for each of them, raw and in the
// forms text takes on its way into a file or an answer (JSON string escapes, percent encoding, base64 in any of
// its three alignments, plain and URL-safe), in files (ZIP archives opened entry by entry with the project's own
// reader), process output and interface lines. A finding names its place and byte offset; an allow-list names
// each place a marker may be seen and why.
#pragma once

#include "gateway/runtime/kelvo_invoke_process.h"
#include "support/base64.h"
#include "zip/reader.h"
#include "zip/source.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace leak_corpus {

enum class MarkerKind {
    Password,
    OneTimeCode,
    AccessToken,
    RefreshToken,
    GoogleToken,
    ApiKey,
    ClientSecret,
    CookieHeader,
    AuthorizationHeader,
    SignedQuery,
    UrlUserInfo,
    TypedText,
    MaintenanceGrant,
};

inline char const* kind_name(MarkerKind kind)
{
    switch (kind) {
    case MarkerKind::Password: return "password";
    case MarkerKind::OneTimeCode: return "one-time code";
    case MarkerKind::AccessToken: return "access token";
    case MarkerKind::RefreshToken: return "refresh token";
    case MarkerKind::GoogleToken: return "Google token";
    case MarkerKind::ApiKey: return "API key";
    case MarkerKind::ClientSecret: return "client secret";
    case MarkerKind::CookieHeader: return "cookie";
    case MarkerKind::AuthorizationHeader: return "authorization header";
    case MarkerKind::SignedQuery: return "signed query value";
    case MarkerKind::UrlUserInfo: return "URL user-info";
    case MarkerKind::TypedText: return "typed text";
    case MarkerKind::MaintenanceGrant: return "maintenance grant secret";
    }
    return "?";
}

// Which characters a marker is made of: tokens are letters and digits; a text marker (a password, typed text)
// also holds characters that JSON, percent and form encoding rewrite, so those forms differ from the raw one.
enum class Alphabet { Token, Text };

struct Marker {
    MarkerKind kind;
    std::string value;
};

// A random 32-character value; a fresh one for every call.
inline std::string make_marker_value(Alphabet alphabet = Alphabet::Token)
{
    static constexpr std::string_view TOKEN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937_64 s_generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, TOKEN.size() - 1);
    std::string value;
    while (value.size() < 32)
        value += TOKEN[pick(s_generator)];
    value[0] = TOKEN[pick(s_generator) % 52]; // a letter first, as some stores want
    if (alphabet == Alphabet::Text) {
        // NB: Inside, never at an end, so trimming the value never changes it.
        std::string_view const SPECIAL = "\" &%/=";
        for (std::size_t index = 0; index < SPECIAL.size(); ++index)
            value[4 + 4 * index] = SPECIAL[index];
    }
    return value;
}

struct Form {
    std::string name;
    std::string needle;
};

enum class HexCase { Upper, Lower };
enum class SpaceAs { Percent, Plus }; // "+" as a form body writes it

inline std::string percent_encoded(std::string_view text, HexCase hex_case = HexCase::Upper,
                                   SpaceAs space = SpaceAs::Percent)
{
    static constexpr std::string_view UPPER = "0123456789ABCDEF";
    static constexpr std::string_view LOWER = "0123456789abcdef";
    auto const hex = hex_case == HexCase::Lower ? LOWER : UPPER;
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && space == SpaceAs::Plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The part of the base64 text of `marker` that every encoding holding it `shift` bytes past a 3-byte boundary
// shares: the groups made of marker bytes only.
inline std::string base64_core(std::string_view marker, std::size_t shift)
{
    auto const encoded = base64::encode(std::string(shift, '\0') + std::string(marker));
    auto const groups = (shift + marker.size()) / 3;
    auto const skip = shift == 0 ? 0 : 4;
    return encoded.substr(skip, groups * 4 - skip);
}

// Every distinct form of a marker, the raw one first.
inline std::vector<Form> forms_of(std::string_view marker)
{
    std::vector<Form> forms;
    auto add = [&](std::string name, std::string needle) {
        for (auto const& form : forms) {
            if (form.needle == needle)
                return;
        }
        forms.push_back({std::move(name), std::move(needle)});
    };
    add("raw", std::string(marker));
    auto const json = nlohmann::json(std::string(marker)).dump();
    add("JSON-escaped", json.substr(1, json.size() - 2));
    add("percent-encoded", percent_encoded(marker));
    add("percent-encoded (lower-case hex)", percent_encoded(marker, HexCase::Lower));
    add("form-encoded", percent_encoded(marker, HexCase::Upper, SpaceAs::Plus));
    for (std::size_t shift = 0; shift < 3; ++shift) {
        auto core = base64_core(marker, shift);
        auto url_safe = core;
        for (char& c : url_safe)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        add("base64 (shift " + std::to_string(shift) + ")", std::move(core));
        add("URL-safe base64 (shift " + std::to_string(shift) + ")", std::move(url_safe));
    }
    return forms;
}

struct Finding {
    std::string place;
    std::size_t offset = 0;
    MarkerKind kind;
    std::string form;
};

// A place where a marker kind may be seen: `place` is a regular expression searched in the finding's place.
struct Allowance {
    std::string place;
    MarkerKind kind;
    std::string reason;
};

inline std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class Corpus {
public:
    Marker const& plant(MarkerKind kind, Alphabet alphabet = Alphabet::Token)
    {
        m_markers.push_back({kind, make_marker_value(alphabet)});
        m_forms.push_back(forms_of(m_markers.back().value));
        return m_markers.back();
    }
    std::vector<Marker> const& markers() const { return m_markers; }

    void scan_bytes(std::string const& place, std::string_view bytes)
    {
        for (std::size_t index = 0; index < m_markers.size(); ++index) {
            for (auto const& form : m_forms[index]) {
                for (auto at = bytes.find(form.needle); at != std::string_view::npos;
                     at = bytes.find(form.needle, at + 1))
                    m_findings.push_back({place, at, m_markers[index].kind, form.name});
            }
        }
        if (bytes.starts_with(std::string_view("PK\x03\x04", 4)))
            scan_zip(place, bytes);
    }

    // Every regular file under `root` (symbolic links are not followed), named `label` + its relative path.
    void scan_tree(std::filesystem::path const& root, std::string const& label)
    {
        namespace fs = std::filesystem;
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            if (it->symlink_status().type() != fs::file_type::regular)
                continue;
            scan_bytes(label + "/" + fs::relative(it->path(), root).string(), read_bytes(it->path()));
        }
    }

    std::vector<Finding> const& findings() const { return m_findings; }
    // Places that looked like ZIP archives but could not be opened, so their entries went unsearched.
    std::vector<std::string> const& unreadable() const { return m_unreadable; }

    // The findings no allowance covers.
    std::vector<Finding> unexpected(std::vector<Allowance> const& allowed) const
    {
        std::vector<Finding> left;
        for (auto const& finding : m_findings) {
            bool covered = false;
            for (auto const& allowance : allowed)
                covered = covered || (allowance.kind == finding.kind && std::regex_search(finding.place, std::regex(allowance.place)));
            if (!covered)
                left.push_back(finding);
        }
        return left;
    }

    static std::string report(std::vector<Finding> const& findings)
    {
        std::string text;
        for (auto const& finding : findings)
            text += finding.place + " @ " + std::to_string(finding.offset) + ": " + kind_name(finding.kind) + " (" +
                    finding.form + ")\n";
        return text;
    }

private:
    // Each entry of an archive is searched in what it inflates to, named place + "!" + entry name.
    void scan_zip(std::string const& place, std::string_view bytes)
    {
        auto const span = std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        zip::BytesSource source(span);
        auto reader = zip::Reader::open(source);
        if (!reader) {
            m_unreadable.push_back(place);
            return;
        }
        for (std::size_t index = 0; index < (*reader)->entry_count(); ++index) {
            auto stream = (*reader)->open_entry(index);
            if (!stream)
                continue;
            std::string data;
            std::vector<std::uint8_t> piece(1 << 16);
            for (;;) {
                auto got = (*stream)->read(piece);
                if (!got || *got == 0)
                    break;
                data.append(reinterpret_cast<char const*>(piece.data()), *got);
            }
            scan_bytes(place + "!" + (*reader)->entry(index).name, data);
        }
    }

    std::vector<Marker> m_markers;
    std::vector<std::vector<Form>> m_forms;
    std::vector<Finding> m_findings;
    std::vector<std::string> m_unreadable;
};

// One real kelvo-invoke whose HOME holds everything it may write: TMPDIR and the XDG folders are inside it, and
// its standard error goes to HOME/kelvo.stderr. Every call's answer and every event line is kept with the name of
// its command or event, for the scan at the end.
class LeakSession {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // `launcher` runs kelvo-invoke as its last argument (e.g. inside a D-Bus session); `args` go to kelvo-invoke.
    explicit LeakSession(Env env, std::vector<std::string> launcher = {}, std::vector<std::string> args = {})
    {
        namespace fs = std::filesystem;
        for (auto const* folder : {"tmp", ".config", ".local/share", ".cache", ".local/state", "run"})
            fs::create_directories(m_home.path() / folder);
        fs::permissions(m_home.path() / "run", fs::perms::owner_all);
        env.insert(env.begin(), {
            {"TMPDIR", (m_home.path() / "tmp").string()},
            {"XDG_CONFIG_HOME", (m_home.path() / ".config").string()},
            {"XDG_DATA_HOME", (m_home.path() / ".local/share").string()},
            {"XDG_CACHE_HOME", (m_home.path() / ".cache").string()},
            {"XDG_STATE_HOME", (m_home.path() / ".local/state").string()},
            {"XDG_RUNTIME_DIR", (m_home.path() / "run").string()},
            {"KELVO_DEBUG", "1"}, // mirrors every record to standard error, one more place to search
        });
        std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", (m_home.path() / "kelvo.stderr").string()};
        shell.insert(shell.end(), launcher.begin(), launcher.end());
        m_process.emplace(m_home, std::move(env), std::move(shell), std::move(args));
    }

    std::filesystem::path const& home() const { return m_home.path(); }

    // The answer line of one call ({"ok": ...} or {"error": ...}); null when none came within the limit.
    nlohmann::json call(std::string const& command, nlohmann::json args = nlohmann::json::object(),
                        std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        m_commands.push_back(command);
        auto answer = m_process->call(command, std::move(args), limit);
        EXPECT_TRUE(answer) << command << ": no answer";
        if (!answer)
            return nlohmann::json();
        answer->erase("id");
        return *answer;
    }
    gateway_test::KelvoInvokeProcess& process() { return *m_process; }

    // Ends the program and searches its HOME (with TMPDIR, the XDG folders and its standard error) and every
    // line the interface received.
    void finish_and_scan(Corpus& corpus)
    {
        using namespace std::chrono_literals;
        EXPECT_TRUE(m_process->finish(30s)) << "kelvo-invoke did not end";
        corpus.scan_tree(m_home.path(), "HOME");
        auto const& lines = m_process->lines();
        auto const& texts = m_process->texts();
        for (std::size_t index = 0; index < texts.size(); ++index) {
            auto const place = describe(lines[index]);
            corpus.scan_bytes(place, texts[index]);
            scan_byte_values(corpus, place, lines[index], "");
        }
    }

private:
    // Bytes the interface receives as a JSON array of numbers (an exported archive, a file's content) or as
    // kelvo-invoke's base64 "bytes" answer are searched as the bytes they stand for.
    static void scan_byte_values(Corpus& corpus, std::string const& place, nlohmann::json const& value,
                                 std::string const& pointer)
    {
        if (value.is_object()) {
            for (auto const& [key, member] : value.items()) {
                if (key == "bytes" && member.is_string()) {
                    if (auto decoded = base64::decode(member.get<std::string>()))
                        corpus.scan_bytes(place + " " + pointer + "/bytes", *decoded);
                    continue;
                }
                scan_byte_values(corpus, place, member, pointer + "/" + key);
            }
            return;
        }
        if (!value.is_array())
            return;
        bool const all_bytes = value.size() >= 4 && std::all_of(value.begin(), value.end(), [](auto const& item) {
            return item.is_number_unsigned() && item.template get<std::uint64_t>() < 256;
        });
        if (!all_bytes) {
            for (std::size_t index = 0; index < value.size(); ++index)
                scan_byte_values(corpus, place, value[index], pointer + "/" + std::to_string(index));
            return;
        }
        std::string bytes;
        for (auto const& item : value)
            bytes += static_cast<char>(item.template get<std::uint64_t>());
        corpus.scan_bytes(place + " " + pointer, bytes);
    }

    std::string describe(nlohmann::json const& line) const
    {
        if (line.contains("event"))
            return "interface event " + line.value("event", std::string());
        auto const id = line.value("id", std::size_t{0});
        if (id >= 1 && id <= m_commands.size())
            return "interface answer to " + m_commands[id - 1];
        return "interface line";
    }

    gateway_test::TempDir m_home{"leak-corpus"};
    std::optional<gateway_test::KelvoInvokeProcess> m_process;
    std::vector<std::string> m_commands;
};

// One command of a journey, and whether its answer is to carry "ok" rather than an error.
struct JourneyStep {
    char const* name;
    char const* command;
    nlohmann::json args;
    bool succeeds;
};

// Calls the steps in turn, each within `limit`, expecting each answer to succeed or fail as its step says.
inline void call_steps(LeakSession& session, std::span<JourneyStep const> steps,
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    for (auto const& step : steps) {
        auto const answer = session.call(step.command, step.args, limit);
        EXPECT_EQ(answer.contains("ok"), step.succeeds) << step.name << ": " << answer.dump().substr(0, 400);
    }
}

// A loopback port nothing listens on: one the kernel just handed out and took back.
inline std::uint16_t closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// LEAK_CORPUS_REPORT=1 prints every finding, the allowed ones too, to see where the markers went.
inline void expect_no_leak(Corpus const& corpus, std::vector<Allowance> const& allowed)
{
    if (char const* report = std::getenv("LEAK_CORPUS_REPORT"); report && std::string_view(report) == "1")
        std::cout << Corpus::report(corpus.findings());
    auto const left = corpus.unexpected(allowed);
    EXPECT_TRUE(left.empty()) << Corpus::report(left);
    EXPECT_TRUE(corpus.unreadable().empty()) << corpus.unreadable().front();
}

} // namespace leak_corpus
