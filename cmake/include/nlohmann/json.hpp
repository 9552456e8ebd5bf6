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

// Members of the value types that this program never calls, declared here as
// specialisations with no body so that the one unit's explicit instantiation
// of the value types leaves them out: the binary formats' writers and the
// readers behind their pointer-and-length overloads, the JSON Patch and Merge
// Patch members, flattening and the library's description of itself. They
// were about a third of that unit's code and of its compile time. A unit that
// starts calling one fails to link, naming it: take its line out below then.
#define KL_JSON_UNUSED_MEMBERS(Json)                                                                       \
    template <> std::vector<std::uint8_t> Json::to_cbor(const Json&);                                      \
    template <> void Json::to_cbor(const Json&, nlohmann::detail::output_adapter<std::uint8_t>);           \
    template <> void Json::to_cbor(const Json&, nlohmann::detail::output_adapter<char>);                   \
    template <> std::vector<std::uint8_t> Json::to_msgpack(const Json&);                                   \
    template <> void Json::to_msgpack(const Json&, nlohmann::detail::output_adapter<std::uint8_t>);        \
    template <> void Json::to_msgpack(const Json&, nlohmann::detail::output_adapter<char>);                \
    template <> std::vector<std::uint8_t> Json::to_ubjson(const Json&, const bool, const bool);            \
    template <> void Json::to_ubjson(const Json&, nlohmann::detail::output_adapter<std::uint8_t>, const bool, const bool); \
    template <> void Json::to_ubjson(const Json&, nlohmann::detail::output_adapter<char>, const bool, const bool); \
    template <> std::vector<std::uint8_t> Json::to_bjdata(const Json&, const bool, const bool);            \
    template <> void Json::to_bjdata(const Json&, nlohmann::detail::output_adapter<std::uint8_t>, const bool, const bool); \
    template <> void Json::to_bjdata(const Json&, nlohmann::detail::output_adapter<char>, const bool, const bool); \
    template <> std::vector<std::uint8_t> Json::to_bson(const Json&);                                      \
    template <> void Json::to_bson(const Json&, nlohmann::detail::output_adapter<std::uint8_t>);           \
    template <> void Json::to_bson(const Json&, nlohmann::detail::output_adapter<char>);                   \
    template <> Json Json::from_cbor(nlohmann::detail::span_input_adapter&&, const bool, const bool,        \
                                     const Json::cbor_tag_handler_t);                                      \
    template <> Json Json::from_msgpack(nlohmann::detail::span_input_adapter&&, const bool, const bool);   \
    template <> Json Json::from_ubjson(nlohmann::detail::span_input_adapter&&, const bool, const bool);    \
    template <> Json Json::from_bson(nlohmann::detail::span_input_adapter&&, const bool, const bool);      \
    template <> Json Json::flatten() const;                                                                \
    template <> Json Json::unflatten() const;                                                              \
    template <> void Json::patch_inplace(const Json&);                                                     \
    template <> Json Json::patch(const Json&) const;                                                       \
    template <> Json Json::diff(const Json&, const Json&, const std::string&);                             \
    template <> void Json::merge_patch(const Json&);                                                       \
    template <> Json Json::meta()

KL_JSON_UNUSED_MEMBERS(nlohmann::json);
KL_JSON_UNUSED_MEMBERS(nlohmann::ordered_json);

#define KL_JSON_INSTANCES(KIND)                                  \
    KIND class nlohmann::basic_json<>;                           \
    KIND class nlohmann::basic_json<nlohmann::ordered_map>;      \
    KL_JSON_PARSER_INSTANCES(KIND, nlohmann::json);              \
    KL_JSON_PARSER_INSTANCES(KIND, nlohmann::ordered_json)

KL_JSON_INSTANCES(extern template);
