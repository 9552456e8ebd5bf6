#pragma once
// Reading the inspect documents of every container (what `docker inspect`
// of all of them prints), shared by the command line's listing and the
// datadir guard that reads the runtime's answer.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kl::docker {

// `text` as one JSON array of objects, nothing after it. Throws kl::Error
// naming `err` (docker's error output, empty when there is none) otherwise:
// the datadir guard refuses to guess.
nlohmann::json read_inspect_documents(const std::string& text, const std::string& err);

}  // namespace kl::docker
