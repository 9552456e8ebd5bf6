// The command line's container listing lines are outside input: any line
// either gives a row or none, and the name, id and state it was cut into at
// tabs never hold one. Counts read or refuse. The labelled containers'
// inspect lines ("<id>\t<name>\t<labels>") give containers with an id that
// read back from the line written for them.

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "docker/cli.hpp"
#include "docker/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto row = kl::docker::cli::parse_container_row_line(text)) {
        if (row->name.find('\t') != std::string::npos || row->id.find('\t') != std::string::npos ||
            row->state.find('\t') != std::string::npos)
            std::abort();
    }
    (void)kl::docker::cli::parse_count(text);

    const auto listed = kl::docker::cli::parse_labelled_lines(text);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (listed.size() > lines) std::abort();
    for (const auto& c : listed) {
        if (c.id.empty() || c.id.find_first_of("\t\n") != std::string::npos ||
            c.name.find_first_of("\t\n") != std::string::npos)
            std::abort();
        nlohmann::json labels = nlohmann::json::object();
        for (const auto& [k, v] : c.labels) labels[k] = v;
        const std::string line = c.id + "\t/" + c.name + "\t" + labels.dump();
        const auto back = kl::docker::cli::parse_labelled_lines(line);
        if (back.size() != 1 || back[0].id != c.id || back[0].name != c.name || back[0].labels != c.labels)
            std::abort();
    }
    return 0;
}
