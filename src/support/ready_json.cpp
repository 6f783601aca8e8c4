#include "support/ready_json.h"

#include <atomic>
#include <memory>

namespace ready_json {

namespace {

std::atomic<std::uint64_t> s_serialisations{0};

// NB: The serialiser's own adapters write to char containers; the text is held as bytes. Writing straight into
// the bytes spares a copy of the whole text.
class ByteSink final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit ByteSink(std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
    void write_character(char c) override { m_bytes.push_back(static_cast<std::uint8_t>(c)); }
    void write_characters(char const* text, std::size_t length) override
    {
        m_bytes.insert(m_bytes.end(), reinterpret_cast<std::uint8_t const*>(text),
                       reinterpret_cast<std::uint8_t const*>(text) + length);
    }

private:
    std::vector<std::uint8_t>& m_bytes;
};

// About the size of the value's text, from its texts' lengths and a few bytes per value, without writing it:
// room reserved up front spares the text a regrowth that would hold it twice for a moment.
std::size_t text_size_estimate(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t size = 2;
        for (auto const& [key, member] : value.items())
            size += key.size() + 4 + text_size_estimate(member);
        return size;
    }
    case Json::value_t::array: {
        std::size_t size = 2;
        for (auto const& item : value)
            size += 1 + text_size_estimate(item);
        return size;
    }
    case Json::value_t::string:
        return value.get_ref<std::string const&>().size() + 2;
    default:
        return 8;
    }
}

} // namespace

ReadyJson ready_json_of(Json const& value)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text_size_estimate(value) + 64);
    nlohmann::detail::serializer<Json> writer(std::make_shared<ByteSink>(bytes), ' ', Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    s_serialisations.fetch_add(1, std::memory_order_relaxed);
    return ReadyJson(std::move(bytes));
}

ReadyJson ready_json_made(std::vector<std::uint8_t> text)
{
    s_serialisations.fetch_add(1, std::memory_order_relaxed);
    return ReadyJson(std::move(text));
}

std::uint64_t serialisations() { return s_serialisations.load(std::memory_order_relaxed); }

std::string dump_json(OrderedJson const& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

ReadyOrValue take_answer(std::variant<Json, ReadyJson>&& data)
{
    if (auto* ready = std::get_if<ReadyJson>(&data))
        return std::move(*ready);
    return take_ordered(std::move(std::get<Json>(data)));
}

OrderedJson take_ordered(Json&& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        OrderedJson object = OrderedJson::object();
        // NB: Room for every member first: the ordered object is a vector of pairs with a constant key, which
        // copies its members (a large text among them) rather than moving them when it grows.
        object.get_ref<OrderedJson::object_t&>().reserve(value.size());
        for (auto& [key, member] : value.get_ref<Json::object_t&>())
            object.emplace(key, take_ordered(std::move(member)));
        return object;
    }
    case Json::value_t::array: {
        OrderedJson array = OrderedJson::array();
        auto& items = value.get_ref<Json::array_t&>();
        array.get_ref<OrderedJson::array_t&>().reserve(items.size());
        for (auto& item : items)
            array.push_back(take_ordered(std::move(item)));
        return array;
    }
    case Json::value_t::string:
        return OrderedJson(std::move(value.get_ref<std::string&>()));
    default:
        return OrderedJson(value);
    }
}

} // namespace ready_json
