#pragma once
// The few forms of `docker inspect --format` templates the tests read
// documents with, rendered from the engine's own JSON document in this
// process: field paths (`.State.Running`), `$` variables, `json`, `index`,
// `len`, `eq`, `println`, parentheses, `range` (over lists, and over maps in
// key order) and `if`/`else`.
//
// The docker program renders a template over its own typed copy of the
// document, which can print a value differently from the JSON it came in
// (a missing field as its zero value, an object as Go prints a struct, a
// large number in exponent form). Wherever that could differ, and for
// anything outside these forms, there is no answer here: the caller asks
// the docker program instead.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace kl::test::engine {

std::optional<std::string> render_format(const std::string& format, const nlohmann::ordered_json& document);

}  // namespace kl::test::engine
