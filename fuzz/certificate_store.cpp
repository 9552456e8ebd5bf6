// ACME stores, PEM and DER bodies, docker listings and Traefik command lines
// are outside input: every reader returns a result or nothing, and what it
// returns keeps its promises.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "certs/resolvers.hpp"
#include "certs/sync.hpp"
#include "core/base64.hpp"
#include "docker/cli.hpp"
#include "core/error.hpp"
#include "observe/acme_store.hpp"
#include "observe/cert_expiry.hpp"
#include "observe/traefik_acme.hpp"
#include "observe/traefik_container.hpp"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

void check_validity(const std::optional<std::chrono::sys_seconds>& t) {
    using namespace std::chrono;
    // UTCTime reaches back to 1950; GeneralizedTime's four digits end at 9999.
    if (t && (*t < sys_days{year{1950} / 1 / 1} || *t >= sys_days{year{10000} / 1 / 1})) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (auto bytes = kl::base64_decode(text)) {
        std::size_t pad = 0;
        while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        if (bytes->size() != text.size() / 4 * 3 - pad) std::abort();
    }
    check_validity(kl::observe::cert_validity_from_der(text));
    if (auto der = kl::observe::pem_cert_to_der(text)) check_validity(kl::observe::cert_validity_from_der(*der));

    kl::observe::count_acme_certificates(text);
    if (auto index = kl::observe::index_acme_expiries(text))
        for (const auto& [domain, expiry] : *index) check_validity(expiry);
    try {
        // The labels are the rest of the line: whatever they hold, the six
        // fields before them hold no "|".
        const auto summary = kl::docker::cli::parse_summary_line(text);
        if (summary.id.find('|') != std::string::npos || summary.image.find('|') != std::string::npos) std::abort();
    } catch (const kl::Error&) {
        // Output that does not read is an answer too.
    }
    if (auto found = kl::certs::store_certificate_for(text, "mail.example.com")) check_validity(found->expiry);

    const auto all = lines(text);
    const std::vector<std::string> args(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2));
    const std::vector<std::string> binds(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
    if (auto host = kl::observe::acme_storage_host_path(args, binds); host && (*host)[0] != '/') std::abort();
    kl::certs::acme_resolver_names(all);
    if (auto name = kl::observe::traefik_container_in(text); name && name->find('\n') != std::string::npos) std::abort();
    return 0;
}
