/*
 * Reads requests line by line and turns each into one reply line, so that a failing request costs
 * only its own answer and the loop goes on. The loop hands the line to a parser step, which checks
 * the envelope and calls the supplied runner; table lookup is one way to build that runner. Ops
 * pull their arguments through the readers at the end, which throw on bad input, and the parser
 * step turns that throw into an error text. No state is kept here between requests.
 */
#include "probe_lines.h"

#include "support/hex.h"
#include "support/str_cat.h"

#include <exception>
#include <iostream>

namespace probe_lines {

namespace {

OpResult answer(std::string const& line, RunOp const& run_op)
{
    // Malformed JSON, an empty line included, yields a discarded value instead of an exception, so
    // it gets the ordinary error below.
    Json const request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded() || !request.is_object())
        return std::unexpected(std::string("request line must be a JSON object"));
    auto const op = request.find("op");
    if (op == request.end() || !op->is_string())
        return std::unexpected(std::string("request line needs a text \"op\""));
    auto const args = request.find("args");
    // A named object, so that the choice below binds a reference without copying and stays alive
    // through the call.
    Json const no_args = Json::object();
    try {
        return run_op(op->get_ref<std::string const&>(), args == request.end() ? no_args : *args);
    } catch (BadArgument const& bad) {
        return std::unexpected(bad.text);
    }
}

} // namespace

Op const* find_op(OpTable const& table, std::string_view op)
{
    auto const found = table.find(op);
    return found == table.end() ? nullptr : &found->second;
}

OpResult run_table_op(OpTable const& table, std::string_view op, Json const& args)
{
    auto const found = table.find(op);
    if (found == table.end())
        return std::unexpected(str_cat("unknown op ", op));
    return found->second(args);
}

int serve(std::istream& in, std::ostream& out, RunOp const& run_op)
{
    std::string line;
    while (std::getline(in, line)) {
        OrderedJson reply = OrderedJson::object();
        try {
            auto result = answer(line, run_op);
            if (result)
                reply["ok"] = std::move(*result);
            else
                reply["error"] = std::move(result.error());
        } catch (std::exception const& error) {
            // NB: The edge of one request: nothing below throws on purpose, but a bug must not end the run.
            reply = OrderedJson { { "error", std::string("internal error: ") + error.what() } };
        }
        // Replacing invalid UTF-8 keeps dump from throwing here, outside the try. The flush lets a
        // caller that waits for this reply send its next request.
        out << reply.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) << '\n' << std::flush;
    }
    return 0;
}

Json const& arg(Json const& args, std::string_view key)
{
    // Arguments that are not an object count as having no keys, so they report the key as missing.
    auto const found = args.is_object() ? args.find(key) : args.end();
    if (found == args.end())
        throw BadArgument { str_cat("args.", key, " is missing") };
    return *found;
}

std::string text_arg(Json const& args, std::string_view key)
{
    Json const& value = arg(args, key);
    if (!value.is_string())
        throw BadArgument { str_cat("args.", key, " must be a string") };
    return value.get<std::string>();
}

std::uint64_t u64_arg(Json const& args, std::string_view key)
{
    Json const& value = arg(args, key);
    // The parser stores 7 as unsigned, but -7 and 7.0 as other kinds, which are refused.
    if (!value.is_number_unsigned())
        throw BadArgument { str_cat("args.", key, " must be an unsigned integer") };
    return value.get<std::uint64_t>();
}

std::optional<std::uint64_t> optional_u64_arg(Json const& args, std::string_view key)
{
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null())
        return std::nullopt;
    return u64_arg(args, key);
}

std::optional<std::string> optional_text_arg(Json const& args, std::string_view key)
{
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null())
        return std::nullopt;
    return text_arg(args, key);
}

std::string bytes_arg(Json const& args, std::string_view text_key, std::string_view hex_key)
{
    // Text wins when both keys are present, and a null text value is an error, not a fallback to
    // hexadecimal.
    if (args.is_object() && args.contains(text_key))
        return text_arg(args, text_key);
    std::string const hex = text_arg(args, hex_key);
    // An even length keeps the read of the second digit in range.
    if (hex.size() % 2 != 0)
        throw BadArgument { str_cat("args.", hex_key, " must be hexadecimal bytes") };
    std::string bytes;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        int const high = hex::digit_value(hex[at]);
        int const low = hex::digit_value(hex[at + 1]);
        if (high < 0 || low < 0)
            throw BadArgument { str_cat("args.", hex_key, " must be hexadecimal bytes") };
        // For "41", 4 * 16 + 1 = 65, the byte "A".
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

} // namespace probe_lines
