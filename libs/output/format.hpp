#pragma once
// The output-format selector shared by the command line and every command.

#include <array>
#include <string_view>

namespace kl::output {

enum class OutputFormat { human, json, yaml };

// deploy's own --output-format: the global formats plus JSON Lines frames
// streamed while the deploy runs.
enum class DeployOutputFormat { human, json, jsonl, yaml };

// The command line's value names and help texts, in the order it offers them.
struct OutputFormatValue {
    OutputFormat format;
    std::string_view name;
    std::string_view help;
};
inline constexpr std::array<OutputFormatValue, 3> kOutputFormatValues = {{
    {OutputFormat::human, "human", "Human-readable colored output (default)"},
    {OutputFormat::json, "json", "JSON output for programmatic consumption"},
    {OutputFormat::yaml, "yaml", "YAML output for debugging"},
}};

// The effective format of a command that still takes the deprecated --json
// flag: unchanged without the flag; with it, json (over any format, yaml
// included) after a deprecation warning on stderr naming `command`.
OutputFormat resolve_output_format(bool json_flag, OutputFormat format, std::string_view command);

}  // namespace kl::output
