// Frame data as the Gateway carries it in bulk, made at run time: a session's messages, objects nested a few
// levels deep, their texts mixing scripts (Chinese, Japanese, Korean, accented Latin, emoji) with quotes,
// backslashes, new lines and tabs, beside numbers, flags and nulls. A JSON reader's best case is one long plain
// run; this is what the benches time instead, so a reader that slows on multi-byte text or escapes shows it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench_gateway {

namespace detail {

class Words {
public:
    explicit Words(std::uint64_t seed) : m_state(seed | 1) {}

    std::uint64_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }

    // A sentence of about `length` bytes.
    std::string sentence(std::size_t length)
    {
        static constexpr char const* WORDS[] = {
            "the ", "session ", "returns ", "a ", "path ", "to ", "file ", "error: ", "value ", "async ",
            "你好，", "世界。", "会话", "文件已保存", "错误", "请稍后再试", "日本語の", "テスト", "ですね。", "한국어 ",
            "문서 ", "café ", "naïve ", "Größe ", "😀 ", "🚀 ", "\"quoted\" ", "C:\\Users\\me\\", "\n", "\t",
            "line\r\n", "{\"k\": [1, 2]} ",
        };
        constexpr std::size_t COUNT = sizeof WORDS / sizeof WORDS[0];
        std::string text;
        while (text.size() < length)
            text += WORDS[next() % COUNT];
        return text;
    }

private:
    std::uint64_t m_state;
};

inline nlohmann::json message(Words& words, std::size_t n)
{
    bool const from_user = n % 2 == 0;
    nlohmann::json content = nlohmann::json::array();
    content.push_back({{"type", "text"}, {"text", words.sentence(120 + words.next() % 480)}});
    if (!from_user && n % 3 == 0) {
        content.push_back({{"type", "tool_use"},
                           {"name", "read_file"},
                           {"input", {{"path", "/home/用户/项目/src/main_" + std::to_string(n) + ".cpp"},
                                      {"lines", {1, 20 + n % 80}},
                                      {"follow", nullptr}}}});
    }
    return {{"id", "msg-" + std::to_string(n)},
            {"role", from_user ? "user" : "assistant"},
            {"createdAt", 1765000000000 + n * 1375},
            {"content", std::move(content)},
            {"meta",
             {{"tokens", 40 + words.next() % 900},
              {"score", static_cast<double>(words.next() % 1000) / 997.0},
              {"pinned", n % 7 == 0},
              {"tags", {words.sentence(6), "工作", "review"}}}}};
}

} // namespace detail

// A session's messages whose JSON text is about `bytes` long (at least that, by less than a message), the same for
// the same seed.
inline nlohmann::json conversation_json(std::size_t bytes, std::uint64_t seed = 7)
{
    detail::Words words(seed);
    nlohmann::json messages = nlohmann::json::array();
    std::size_t size = 64;
    for (std::size_t n = 0; size < bytes; ++n) {
        auto item = detail::message(words, n);
        size += item.dump().size() + 1;
        messages.push_back(std::move(item));
    }
    return {{"sessionId", "s-1"}, {"title", "周报 \"draft\""}, {"messages", std::move(messages)}, {"nextCursor", nullptr}};
}

} // namespace bench_gateway
