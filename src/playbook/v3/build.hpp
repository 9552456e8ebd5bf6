#pragma once
// The `build` section: how the template's image is built on the target host.

#include <map>
#include <optional>
#include <string>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

struct GitSource {
    std::string repo;
    std::string ref;  // a branch or tag: the clone is shallow
    friend bool operator==(const GitSource&, const GitSource&) = default;
};

struct Build {
    std::optional<std::string> context;
    std::optional<GitSource> git;
    std::string dockerfile = "Dockerfile";
    std::map<std::string, std::string> args;
    std::optional<std::string> target;
    bool always = false;
    friend bool operator==(const Build&, const Build&) = default;
};

KL_DECLARE_RECORD(GitSource);
KL_DECLARE_RECORD(Build);

}  // namespace kl::playbook::v3
