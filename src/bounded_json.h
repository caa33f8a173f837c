#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/providers.h"

// Parsing a reply from a server that may be broken or hostile, with memory that follows what is
// kept rather than what was sent. Only the members on the wanted paths are built; everything
// else is read past without being stored.
//
// A path's steps are member names, "[0]" (the first element of an array) and "[*]" (every
// element). Along a path, containers keep their type with only the wanted members inside; a
// value where a path ends is kept whole when it is not a container (a container there is kept
// empty, for its type); a string lying where a path expects a container keeps only its type too.
namespace bounded_json {

struct Limits {
    std::size_t max_depth = 64;  // nesting of arrays and objects, counted from 1 at the top
    // Elements a path's first "[*]" step (the list) keeps; the ones beyond are counted, not
    // kept. Lists inside the kept elements are kept whole.
    std::size_t max_elements = SIZE_MAX;
};

struct Parsed {
    nlohmann::json value;
    bool ok = false;
    std::string failure;       // when !ok: "reply is not JSON" or "reply nested deeper than N levels"
    std::size_t left_out = 0;  // list elements beyond max_elements
};

Parsed parse(std::string_view text, std::span<const JsonPath> keep, const Limits& limits = {});

}  // namespace bounded_json
