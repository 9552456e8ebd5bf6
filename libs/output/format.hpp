#pragma once
// The output-format selector shared by the command line and every command.

namespace kl::output {

enum class OutputFormat { human, json, yaml };

}  // namespace kl::output
