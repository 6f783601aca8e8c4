// kelvo-identity-probe: drives the identity state, identity paths and file references in one process, for tests.
// Reads lines {"op": NAME, "args": OBJECT} and answers each, in order, with {"ok": VALUE} or {"error": TEXT}.
//   printf '{"op":"encode_identity_segment","args":{"text":"a b"}}\n' | kelvo-identity-probe   ->   {"ok":"a%20b"}
#include "probe_ops.h"

#include <iostream>
#include <string>

namespace {

std::expected<OrderedJson, std::string> answer(std::string const& line)
{
    Json const request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded() || !request.is_object())
        return std::unexpected(std::string("request line must be a JSON object"));
    auto const op = request.find("op");
    if (op == request.end() || !op->is_string())
        return std::unexpected(std::string("request line needs a text \"op\""));
    auto const args = request.find("args");
    Json const no_args = Json::object();
    return identity_probe::run_op(op->get_ref<std::string const&>(), args == request.end() ? no_args : *args);
}

} // namespace

int main()
{
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        OrderedJson reply = OrderedJson::object();
        try {
            auto result = answer(line);
            if (result)
                reply["ok"] = std::move(*result);
            else
                reply["error"] = std::move(result.error());
        } catch (std::exception const& error) {
            // NB: The edge of one request: nothing below throws on purpose, but a bug must not end the run.
            reply = OrderedJson { { "error", std::string("internal error: ") + error.what() } };
        }
        std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
    }
    return 0;
}
