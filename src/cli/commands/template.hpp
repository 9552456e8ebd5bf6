#pragma once
// `template new`: writes a new template from an archetype scaffold.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace kl::validator {
struct ContractIr;
}

namespace kl::cli {

// template new
struct TemplateNewArgs {
    std::string archetype;
    std::string species;
    std::optional<std::filesystem::path> out_file;
    std::string version = "0.1.0";
    std::string family = "uncategorized";
    std::optional<std::string> repo;
    std::optional<std::string> image;
    std::uint16_t port = 8080;
    std::uint16_t listen_port = 5432;
    std::string data_path = "/data";
    std::optional<std::string> provision_action;
    bool operator==(const TemplateNewArgs&) const = default;
};
using TemplateScaffoldCommand = std::variant<TemplateNewArgs>;
struct TemplateArgs {
    TemplateScaffoldCommand command;
    bool operator==(const TemplateArgs&) const = default;
};

namespace template_cmd {
void define(argparse::Command& cmd);

// `template new`: the archetype's scaffold from the embedded contract with
// its placeholders filled, printed with a line break or written (exactly) to
// --out. Fails on an archetype the contract does not have or that has no
// scaffold.
Answer run_new(Context& ctx, const TemplateNewArgs& args);

// The words of a species' display name: cut at every character that is not
// a letter or a digit, empty words dropped, the first character of each
// upper-cased.
std::vector<std::string> title_case_words(std::string_view species);

// The contract's archetype names in order, without those starting with '_'.
std::vector<std::string> public_archetype_names(const validator::ContractIr& contract);

// `scaffold` with its thirteen `${KEY}` placeholders replaced, longest key
// first; values inserted by one key are searched by the keys after it, and
// every other `${...}` stays as written.
std::string scaffold_text(const std::string& scaffold, const TemplateNewArgs& args);
}  // namespace template_cmd

}  // namespace kl::cli
