#pragma once
// The listing of an instance's operator commands: each command with whether
// it can run here and why not, and the form of its parameters, as the
// payload of `commands list` writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"
#include "slots/slots.hpp"

namespace kl::slots {

struct SlotOption {
    std::string valor;
    std::string rotulo;
};
KL_DECLARE_RECORD(SlotOption);

struct SlotField {
    std::string nome;
    std::string rotulo;
    std::string tipo;
    bool obrigatorio = false;
    bool secreto = false;
    std::optional<records::YamlValue> padrao;
    std::optional<std::string> descricao;
    std::vector<SlotOption> opcoes;
    std::optional<std::uint64_t> min_length;
    std::optional<std::uint64_t> max_length;
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
};
KL_DECLARE_RECORD(SlotField);

struct SlotEntry {
    std::string slug;
    std::string nome;
    std::string grupo;
    std::optional<std::string> descricao;
    bool perigoso = false;
    std::string origem;  // "template" or "plataforma"
    bool disponivel = true;
    std::optional<std::string> motivo;
    std::vector<SlotField> campos;
    std::string saida = "show";
};
// Written in the order of the members; an absent optional, and an empty
// `opcoes`, are left out.
KL_DECLARE_RECORD(SlotEntry);

// Template commands, then the platform commands they do not replace, then
// the declarations this client cannot read.
std::vector<SlotEntry> list_slots(const LoadedSlots& slots);

// The payload of `commands list`.
records::YamlValue slot_list_data(const LoadedSlots& slots, const std::vector<SlotEntry>& entries);
// Its human listing, grouped by `grupo`.
std::string slot_list_human(const LoadedSlots& slots, const std::vector<SlotEntry>& entries);

}  // namespace kl::slots
