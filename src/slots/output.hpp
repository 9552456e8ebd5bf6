#pragma once
// What the operator sees of an operator command's run: every secret text and
// its Base64 form hidden, both outputs bounded in size, and the result shown
// in the mode the template chose (as it came, nothing, a message, a table or
// one captured value).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "playbook/v3/actions.hpp"
#include "slots/values.hpp"

namespace kl::slots {

// What one run gave, before shaping.
struct RawOutput {
    std::string out;
    std::string err;
    std::optional<int> exit_code;
    bool timed_out = false;
};

struct SlotOutput {
    std::string modo = "show";
    std::string saida;
    std::vector<std::vector<std::string>> tabela;
    std::vector<std::string> colunas;
    std::string erro;
    std::optional<std::string> arquivo;
    std::optional<int> exit_code;
    bool sucesso = false;
    bool truncado = false;
    bool prazo_excedido = false;
    bool operator==(const SlotOutput&) const = default;
};

// Ordered by bytes; the texts output shaping hides.
using SecretTexts = std::set<std::string>;

// The byte limit of `max_size` ("64k", "1m", "512"); 65536 when absent or
// not a number.
std::uint64_t output_size_limit(const std::optional<std::string>& max_size);

// Every secret and its Base64 form replaced by "***", longest first.
std::string mask_secrets(std::string text, const SecretTexts& secrets);

// Non-empty lines (kl::split_lines: a carriage return ending a line
// belongs to the line ending) split at every tab.
std::vector<std::vector<std::string>> table_rows(std::string_view output);

// `values` (without secret parameters) fills the message placeholders; none
// leaves them as written.
SlotOutput render_slot_output(const RawOutput& raw, const playbook::v3::ActionOutput* spec, const SlotValues* values,
                              const SecretTexts& secrets);

}  // namespace kl::slots
