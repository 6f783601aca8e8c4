// The JSON value type of the whole program.
#pragma once

#include <nlohmann/json.hpp>

// Objects keep their keys sorted, which the Gateway parameter objects and canonical JSON want.
using Json = nlohmann::json;
// Where a record's declared field order must survive on the wire.
using OrderedJson = nlohmann::ordered_json;
