#pragma once
// A refusal told by a short code: the error object of an operator-facing
// failure whose details carry "codigo" (the short code) and a few further
// pairs, so that a caller reading the envelope can branch on the code
// without parsing the message.

#include <string>
#include <utility>
#include <vector>

#include "output/output_error.hpp"

namespace kl::slots {

// An `InvalidInput` error object with `message` and the details "codigo" =
// `code` plus `pairs` (at most two are expected; all are kept).
output::OutputError coded_error_details(std::string code, std::string message,
                                        std::vector<std::pair<std::string, std::string>> pairs = {});

}  // namespace kl::slots
