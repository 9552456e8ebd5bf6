#pragma once
// Found ahead of the library's own header (cmake/build_cost.cmake puts this
// directory first on every unit's include path): the library's header, then
// declarations that its heaviest classes are compiled in one unit of the
// program (libs/core/json_instances.cpp) and nowhere else.
//
// Without them every unit that parses or writes JSON compiled its own copy
// of the parser, the lexer, the writer and every member of the value type it
// called, as weak code the linker then threw away: tens of copies of each
// across the program and the tests. A unit still inlines the small members
// it calls; the rest it calls in the one copy.
#include_next <nlohmann/json.hpp>

// The classes compiled once, for `KIND` = `extern template` (here) or
// `template` (the unit that compiles them). Parsing is from a std::string
// or from a pointer (a std::string_view's data) into either value type.
#define KL_JSON_PARSER_INSTANCES(KIND, Json)                                                               \
    KIND class nlohmann::detail::serializer<Json>;                                                          \
    KIND class nlohmann::detail::json_sax_dom_parser<Json>;                                                 \
    KIND class nlohmann::detail::json_sax_dom_callback_parser<Json>;                                        \
    KIND class nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<const char*>>;        \
    KIND class nlohmann::detail::parser<Json, nlohmann::detail::iterator_input_adapter<const char*>>;       \
    KIND class nlohmann::detail::lexer<Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
    KIND class nlohmann::detail::parser<Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>

#define KL_JSON_INSTANCES(KIND)                                  \
    KIND class nlohmann::basic_json<>;                           \
    KIND class nlohmann::basic_json<nlohmann::ordered_map>;      \
    KL_JSON_PARSER_INSTANCES(KIND, nlohmann::json);              \
    KL_JSON_PARSER_INSTANCES(KIND, nlohmann::ordered_json)

KL_JSON_INSTANCES(extern template);
