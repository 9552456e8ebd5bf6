/*
 * Plain value types for the parsed section; nothing here evaluates a condition or runs a check.
 * Config is the root and owns the inputs by name, each with its optional Validation and Preflight,
 * while the wizard refers to inputs by name only. The key tables are in inputs_fields.cpp.
 * Equality is defaulted, so a new member joins the comparison by itself but needs its own entry in
 * the table to be read or written.
 */
#pragma once
// The `config` section: the inputs an operator supplies for a deploy, in
// three tiers, with their checks and an optional wizard layout.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::playbook::v3 {

enum class InputType { string, hostname, email, url, bytes, integer, boolean, select, password, identifier, path };

struct Validation {
    std::optional<std::string> pattern;
    // Held as YAML values, not numbers, so the type does not fix which kind of bound an input
    // takes.
    std::optional<records::YamlValue> min;  // bounds as written
    std::optional<records::YamlValue> max;
    std::optional<std::string> message;
    friend bool operator==(const Validation&, const Validation&) = default;
};

struct DnsPreflight {
    std::string record;  // record type to look up, "A"
    std::optional<std::string> must_resolve_to;
    friend bool operator==(const DnsPreflight&, const DnsPreflight&) = default;
};

struct HttpPreflight {
    std::string url;
    std::optional<std::uint16_t> expected_status;
    friend bool operator==(const HttpPreflight&, const HttpPreflight&) = default;
};

struct TcpPreflight {
    std::string host;
    // Zero is only the initial value; the field table does not declare it as a default.
    std::uint16_t port = 0;
    friend bool operator==(const TcpPreflight&, const TcpPreflight&) = default;
};

struct Preflight {
    // The three probes are separate optionals, not a union, so one input can carry several of them
    // or none.
    std::optional<DnsPreflight> dns;
    std::optional<HttpPreflight> http;
    std::optional<TcpPreflight> tcp;
    friend bool operator==(const Preflight&, const Preflight&) = default;
};

struct Input {
    InputType type = InputType::string;
    std::optional<records::YamlValue> default_value;  // key `default`, held as written
    std::optional<std::string> help;
    std::vector<std::string> aliases;
    std::vector<records::YamlValue> options;
    std::optional<Validation> validation;
    std::optional<Preflight> preflight;
    // Independent of type: choosing InputType::password does not set this flag here.
    bool secret = false;
    std::optional<std::string> condition;  // the gate where `when` is absent
    std::optional<std::string> when;
    std::optional<std::string> derive;
    std::optional<bool> editable;  // unset differs from false
    friend bool operator==(const Input&, const Input&) = default;
};

struct WizardGroupDecl {
    std::string id;
    std::string label;
    bool collapsed = false;
    friend bool operator==(const WizardGroupDecl&, const WizardGroupDecl&) = default;
};

struct WizardLayoutDecl {
    std::string group;
    // Plain names. Nothing in these types ensures that a name exists in one of the tiers, or that
    // `group` matches a declared group.
    std::vector<std::string> inputs;
    friend bool operator==(const WizardLayoutDecl&, const WizardLayoutDecl&) = default;
};

struct WizardBlock {
    std::vector<WizardGroupDecl> groups;
    std::vector<WizardLayoutDecl> layout;
    friend bool operator==(const WizardBlock&, const WizardBlock&) = default;
};

// Tiers 0, 1 and 2; each map in byte order of the input names.
struct Config {
    // The tiers are separate maps, so uniqueness holds within a tier only; these types allow the
    // same name in two of them.
    std::map<std::string, Input> required;
    std::map<std::string, Input> optional;
    std::map<std::string, Input> advanced;
    // Unset differs from a block whose two lists are empty.
    std::optional<WizardBlock> wizard;
    friend bool operator==(const Config&, const Config&) = default;
};

KL_DECLARE_ENUM(InputType);
KL_DECLARE_RECORD(Validation);
KL_DECLARE_RECORD(DnsPreflight);
KL_DECLARE_RECORD(HttpPreflight);
KL_DECLARE_RECORD(TcpPreflight);
KL_DECLARE_RECORD(Preflight);
KL_DECLARE_RECORD(Input);
KL_DECLARE_RECORD(WizardGroupDecl);
KL_DECLARE_RECORD(WizardLayoutDecl);
KL_DECLARE_RECORD(WizardBlock);
KL_DECLARE_RECORD(Config);

}  // namespace kl::playbook::v3
