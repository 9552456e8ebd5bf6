#pragma once
// The validation protocol: known template defects kept as data compiled into
// the program (an identifier, a title, the stage that can detect it, a
// verdict, the signal that betrays it and the correction). Only the checks of
// the static stage whose signal this program implements are evaluated; every
// finding they give is a warning, whatever the check's verdict.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playbook/v3/validator/findings.hpp"
#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::validator {

struct ProtocolSignal {
    std::optional<std::string> tipo;
    std::optional<std::string> padrao;  // a regular expression
    bool requer_stub = false;           // counts only in a still generated stub
};

struct ProtocolCheck {
    std::string id;
    std::string titulo;
    std::string estagio;  // "static", "image" or "runtime"
    std::string veredito;  // "erro", "aviso" or "nota"
    std::optional<std::string> correcao;
    std::optional<ProtocolSignal> sinal;
};

struct ProtocolPolicy {
    bool bloqueia_publicacao = false;
};

struct Protocol {
    records::YamlValue versao;
    std::vector<ProtocolCheck> checks;
    ProtocolPolicy policy;
};

KL_DECLARE_RECORD(ProtocolSignal);
KL_DECLARE_RECORD(ProtocolCheck);
KL_DECLARE_RECORD(ProtocolPolicy);
KL_DECLARE_RECORD(Protocol);

// The document compiled into the program.
std::string_view embedded_protocol_text();

// Reads a protocol document. Throws kl::Error.
Protocol read_protocol(std::string_view yaml_text);

// One finding of `check` at `path`, with the detail after the title.
ValidationFinding push_protocol_finding(const ProtocolCheck& check, std::string path,
                                        const std::optional<std::string>& detail);

// The findings of `protocol`'s evaluated checks over a template, given as its
// YAML value and its text: in check order, and within one check in the order
// of the template's parts.
std::vector<ValidationFinding> run_protocol_checks(const Protocol& protocol, const records::YamlValue& tpl,
                                                   std::string_view text);

// The same with the embedded document, read anew; a document that does not
// read gives no checks.
std::vector<ValidationFinding> run_protocol_checks(const records::YamlValue& tpl, std::string_view text);

}  // namespace kl::validator
