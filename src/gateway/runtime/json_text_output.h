// The output of the Gateway frame writers (the command frame's text, a reply's ready data): JSON text appended in
// pieces of a few bytes each, tens of thousands of them for a large frame, so each piece is one bounds check and
// one copy, without the container's own bookkeeping per call. And a string written into it as the general
// serialiser writes it. Pure; one writer at a time.
#pragma once

#include "support/json.h"
#include "support/json_text_scan.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace gateway_runtime {

// The bytes written so far, at the front of `Bytes` (a string or a byte vector) kept larger than they are, at
// first as large as the room reserved in it; the container holds exactly the written bytes again once the output
// goes.
template <class Bytes>
class JsonTextOutput {
public:
    explicit JsonTextOutput(Bytes& bytes) : m_bytes(bytes)
    {
        std::size_t const size = bytes.size();
        expose(m_bytes.capacity());
        point_at(size);
    }
    JsonTextOutput(JsonTextOutput const&) = delete;
    JsonTextOutput& operator=(JsonTextOutput const&) = delete;
    ~JsonTextOutput() { m_bytes.resize(size()); }

    void append(char const* first, char const* last) { append(first, std::size_t(last - first)); }
    void append(char const* first, std::size_t count) { std::memcpy(room(count), first, count); }
    void append(std::string_view text) { append(text.data(), text.size()); }
    // The same for a piece that is usually short, inside a text with at least 16 bytes readable from `first`:
    // one fixed-size copy then costs less than a call for the exact length.
    void append_short(char const* first, std::size_t count)
    {
        if (count > 16 || m_end - m_next < 16) [[unlikely]]
            return append(first, count);
        std::memcpy(m_next, first, 16);
        m_next += count;
    }
    void push_back(char c) { *room(1) = c; }
    // `text` between quotes.
    void append_quoted(std::string_view text)
    {
        char* const to = room(text.size() + 2);
        to[0] = '"';
        std::memcpy(to + 1, text.data(), text.size());
        to[text.size() + 1] = '"';
    }

    [[nodiscard]] std::size_t size() const { return std::size_t(m_next - m_begin); }
    [[nodiscard]] char const* at(std::size_t offset) const { return m_begin + offset; }
    // The bytes at `offset`, inside what was written, to be written over.
    [[nodiscard]] char* writable_at(std::size_t offset) { return m_begin + offset; }
    void truncate(std::size_t size) { m_next = m_begin + size; }

private:
    // `count` more bytes, to be written by the caller.
    // NB: The output's own pointers, not the container's, so that a piece costs no load through it; the rare
    // growth is a call of its own, so this stays small enough to inline.
    char* room(std::size_t count)
    {
        if (count > std::size_t(m_end - m_next)) [[unlikely]]
            grow(count);
        char* const at = m_next;
        m_next += count;
        return at;
    }

    // NB: Four times over, not twice: a frame's text is written once and given away, so room to spare costs only
    // address space (it is not cleared, so pages never written are never touched), while each move of a long text
    // costs a copy, and the allocator, handed back the ever larger rooms of a doubling, returns them to the system
    // and faults them in anew for the next frame. Only the written bytes move.
    [[gnu::noinline]] void grow(std::size_t count)
    {
        std::size_t const size = this->size();
        std::size_t const wanted = std::max(m_bytes.size() * 4, size + count + 4096);
        m_bytes.resize(size);
        expose(wanted);
        point_at(size);
    }

    // The container made `size` long; a string's new bytes are left as they are, to be written.
    void expose(std::size_t size)
    {
        if constexpr (requires { m_bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); })
            m_bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
        else
            m_bytes.resize(size);
    }

    void point_at(std::size_t size)
    {
        m_begin = reinterpret_cast<char*>(m_bytes.data());
        m_next = m_begin + size;
        m_end = m_begin + m_bytes.size();
    }

    Bytes& m_bytes;
    char* m_begin = nullptr;
    char* m_next = nullptr;
    char* m_end = nullptr;
};

// Numbers written into an output by the general serialiser itself, whose forms (a double's shortest text, a
// non-finite one as null) are the ones to match. One serialiser serves every number of a frame: making one costs
// more than writing a number.
template <class Bytes>
class JsonNumberWriter {
public:
    explicit JsonNumberWriter(JsonTextOutput<Bytes>& out)
        : m_serializer(std::make_shared<Sink>(out), ' ', Json::error_handler_t::strict)
    {
    }

    // `number` is a number.
    void write(Json const& number) { m_serializer.dump(number, false, false, 0); }

private:
    class Sink final : public nlohmann::detail::output_adapter_protocol<char> {
    public:
        explicit Sink(JsonTextOutput<Bytes>& out) : m_out(out) {}
        void write_character(char c) override { m_out.push_back(c); }
        void write_characters(char const* text, std::size_t length) override { m_out.append(text, length); }

    private:
        JsonTextOutput<Bytes>& m_out;
    };

    nlohmann::detail::serializer<Json> m_serializer;
};

// Appends `text`, well-formed UTF-8, as a JSON string, quotes included, byte for byte as the general serialiser
// writes it: quote, backslash and control characters escaped (the short form where JSON has one, else \u00XX in
// lower case), all else as it is.
template <class Bytes>
void append_json_string(std::string_view text, JsonTextOutput<Bytes>& out)
{
    using namespace json_text;
    out.push_back('"');
    char const* p = text.data();
    char const* const end = p + text.size();
    while (p != end) {
        std::size_t const plain = plain_json_run<HighBytes::Plain>(p, std::size_t(end - p));
        if (end - p >= 16)
            out.append_short(p, plain);
        else
            out.append(p, plain);
        p += plain;
        if (p == end)
            break;
        auto const c = static_cast<unsigned char>(*p);
        ++p;
        auto const escape = json_escape(c);
        out.append(escape.text, escape.size);
    }
    out.push_back('"');
}

} // namespace gateway_runtime
