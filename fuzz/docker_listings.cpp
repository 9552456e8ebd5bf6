// The command line's listing counts are outside input: they read or
// refuse. The engine's names and image
// references are outside input too: docker's order of them is a strict one,
// and an image reference shown as docker shows it shows the same again,
// unless that form begins with what reads as a registry's name.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_lines.hpp"
#include "docker/cli.hpp"
#include "docker/forms.hpp"

namespace {

// docker's rule: a reference's first component names a registry when a
// component follows it and it holds a "." or a ":", is "localhost", or
// holds an upper-case letter.
bool begins_with_registry_name(std::string_view reference) {
    const auto slash = reference.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view first = reference.substr(0, slash);
    return first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
           std::any_of(first.begin(), first.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)kl::docker::cli::parse_count(text);

    const std::vector<std::string> lines = kl::split_lines(text);
    const std::vector<std::string> sorted = kl::docker::in_docker_order(lines);
    if (sorted.size() != lines.size()) std::abort();
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i)
        if (kl::docker::docker_less(sorted[i + 1], sorted[i])) std::abort();
    for (const auto& line : lines) {
        if (kl::docker::docker_less(line, line)) std::abort();
        const std::string familiar = kl::docker::familiar_image_reference(line);
        if (kl::docker::familiar_image_reference(familiar) != familiar) {
            // Docker's form drops Docker Hub's name, so a repository there
            // whose first component reads as a registry's name reads again
            // as that registry's ("docker.io/docker.io/library/other:1" shows
            // as "docker.io/library/other:1", which shows as "other:1"). Only
            // such a form may change when read again, and put back under
            // Docker Hub's name it shows as itself.
            if (!begins_with_registry_name(familiar)) std::abort();
            if (kl::docker::familiar_image_reference("docker.io/" + familiar) != familiar) std::abort();
        }
        (void)kl::docker::pulled_image_reference(line);
        (void)kl::docker::listed_image(line, lines.front());
    }
    return 0;
}
