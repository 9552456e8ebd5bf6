#pragma once
// Which provider asset the operator chose for a need: a `--need` pin on the
// command line wins over the pin an earlier deploy stored in the record, so
// a redeploy picks the same provider without repeating the flag.

#include <optional>
#include <string>
#include <string_view>

#include "deploy/deploy_args.hpp"

namespace kl::manifest {
struct DeployRecord;
}

namespace kl::deploy {

// The uid of the first pin whose alias is `alias` (byte for byte), else the
// record's pin for it when there is a record, else nothing.
std::optional<std::string> lookup_need_pin(std::string_view alias, const KeyValuePairs& pins,
                                           const manifest::DeployRecord* record);

}  // namespace kl::deploy
