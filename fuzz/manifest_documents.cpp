// Reads arbitrary bytes as deploy.json, manifest.yaml and an adoption record.
// Reading may fail with kl::Error; anything else is a fault. Whatever reads
// must write back to a text that reads again into the same record (no field
// it read is lost or changed by the writer) and writes the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.hpp"
#include "manifest/adoption_record.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/local_manifest.hpp"

namespace {

template <class Read, class Write>
void round_trip(const std::string& text, Read read, Write write) {
    std::string first;
    decltype(read(text)) record;
    try {
        record = read(text);
        first = write(record);
    } catch (const kl::Error&) {
        return;
    }
    const auto again = read(first);
    if (!(again == record)) std::abort();
    if (write(again) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    round_trip(text, kl::manifest::deploy_record_from_json, kl::manifest::deploy_record_to_json);
    round_trip(text, kl::manifest::adoption_record_from_json, kl::manifest::adoption_record_to_json);
    round_trip(
        text, [](const std::string& t) { return kl::manifest::LocalManifest::from_yaml(t); },
        [](const kl::manifest::LocalManifest& m) { return m.to_yaml(); });
    return 0;
}
