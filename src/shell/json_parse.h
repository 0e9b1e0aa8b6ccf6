#pragma once
// JSON text into an ordered value in time linear in its size. nlohmann's own parser inserts each key of an
// ordered object with a search of the keys before it, so an object of n keys costs n² (a store of 100,000
// blocks took 20 s); this one keeps an index per object while it is built.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vellicor::shell {

struct JsonParseResult {
    std::optional<nlohmann::ordered_json> value;  // empty when the text is not valid JSON
    std::size_t error_byte = 0;                   // where the parser gave up
    int depth = 0;                                // the deepest nesting of objects and arrays
};

// Keys of an object that appear twice keep their first place and take the last value, as nlohmann's parser
// does.
JsonParseResult parse_ordered_json(std::string_view text);

}  // namespace vellicor::shell
