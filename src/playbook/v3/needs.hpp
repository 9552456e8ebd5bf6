#pragma once
// The `needs` section: the other assets an instance depends on, what each
// provider creates for it and which values it hands over.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class NeedClass { relational, document, kv, queue, search, blob, application };

struct PerInstance {
    std::optional<std::string> database;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string on_provision;  // a function of the provider's `provides`
    std::optional<std::string> on_decommission;
    friend bool operator==(const PerInstance&, const PerInstance&) = default;
};

struct Export {
    std::string from;
    std::string to;
    bool secret = false;
    friend bool operator==(const Export&, const Export&) = default;
};

struct Fallback {
    std::map<std::string, std::string> env;
    friend bool operator==(const Fallback&, const Fallback&) = default;
};

struct WhenPresent {
    std::map<std::string, std::string> env;
    friend bool operator==(const WhenPresent&, const WhenPresent&) = default;
};

struct Need {
    NeedClass need_class = NeedClass::relational;  // key `class`
    std::vector<std::string> options;  // provider species by preference
    bool optional = false;
    std::optional<PerInstance> per_instance;
    std::vector<Export> exports;
    std::optional<Fallback> fallback;
    std::optional<WhenPresent> when_present;
    friend bool operator==(const Need&, const Need&) = default;
};

KL_DECLARE_ENUM(NeedClass);
KL_DECLARE_RECORD(PerInstance);
KL_DECLARE_RECORD(Export);
KL_DECLARE_RECORD(Fallback);
KL_DECLARE_RECORD(WhenPresent);
KL_DECLARE_RECORD(Need);

}  // namespace kl::playbook::v3
