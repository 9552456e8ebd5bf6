#pragma once
// The part of the proxy's ACME store the doctor reads: per resolver, each
// certificate's main domain and expiry. Accounts, keys and certificate
// bodies are skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace kl::edgewarden {

struct AcmeDomain {
    std::string main;
};
KL_RECORD(AcmeDomain, "AcmeDomain", KL_FIELD("main", main).with_default());

struct AcmeCert {
    AcmeDomain domain;
    std::optional<std::int64_t> expiration_date;  // seconds since the epoch
};
KL_RECORD(AcmeCert, "AcmeCert", KL_FIELD("domain", domain).with_default(),
          KL_FIELD("expirationDate", expiration_date));

struct AcmeResolver {
    std::vector<AcmeCert> certificates;
};
KL_RECORD(AcmeResolver, "AcmeResolver", KL_FIELD("Certificates", certificates).with_default());

// Every top-level key is a resolver; a name given twice keeps the later one.
// Resolvers iterate by name.
struct AcmeFile {
    std::map<std::string, AcmeResolver> resolvers;
};
KL_RECORD(AcmeFile, "AcmeFile", KL_KEEP_UNKNOWN(resolvers));

// Throws kl::Error with the JSON reader's message and position.
AcmeFile read_acme_file(std::string_view json_text);

}  // namespace kl::edgewarden
