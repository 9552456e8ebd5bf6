#pragma once
// libyaml's own event parse of a text, with nothing built from the events:
// the floor a reader of the same text is measured against.

#include <yaml.h>

#include <cstddef>
#include <string_view>

namespace kl::bench {

// Returns the number of events, so that the parse cannot be optimised away.
inline std::size_t raw_yaml_events(std::string_view text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_event_t event;
    std::size_t events = 0;
    while (yaml_parser_parse(&parser, &event)) {
        bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
        if (end) break;
    }
    yaml_parser_delete(&parser);
    return events;
}

}  // namespace kl::bench
