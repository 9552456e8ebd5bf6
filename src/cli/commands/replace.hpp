#pragma once
// `replace plan|cut|revert|finalize`: swaps a client container for a template
// deployment while the old one is retained, and ends or undoes the swap.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace kl::cli {

struct PlanArgs {
    std::string species;
    std::string antigo;
    std::optional<std::filesystem::path> templates_dir;
    bool operator==(const PlanArgs&) const = default;
};
struct CutArgs {
    std::string species;
    std::string instance_uid;
    std::string antigo;
    std::string antigo_id;
    std::uint64_t janela = 0;
    std::string volume = "parar_e_adotar";
    std::vector<std::string> input;
    std::optional<std::filesystem::path> templates_dir;
    bool apply = false;
    bool operator==(const CutArgs&) const = default;
};
struct AlvoArgs {
    std::string instance_uid;
    bool apply = false;
    bool operator==(const AlvoArgs&) const = default;
};
struct FinalizeArgs {
    AlvoArgs alvo;
    bool yes = false;
    bool operator==(const FinalizeArgs&) const = default;
};
// Plan, Cut, Revert (AlvoArgs), Finalize.
using ReplaceCommand = std::variant<PlanArgs, CutArgs, AlvoArgs, FinalizeArgs>;
struct ReplaceArgs {
    ReplaceCommand command;
    bool operator==(const ReplaceArgs&) const = default;
};

namespace replace {
void define(argparse::Command& cmd);
Answer run_plan(Context& ctx, const PlanArgs& args);
Answer run_cut(Context& ctx, const CutArgs& args);
Answer run_revert(Context& ctx, const AlvoArgs& args);
Answer run_finalize(Context& ctx, const FinalizeArgs& args);
}  // namespace replace

}  // namespace kl::cli
