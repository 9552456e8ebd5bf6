// Feeds arbitrary bytes to the YAML and JSON readers: typed records, free
// values, the configuration file, and the writer's output read back. A
// crash, hang, leak, a written value that no longer reads or one that reads
// back as a different record is a fault.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/config.hpp"
#include "core/error.hpp"
#include "records/record.hpp"

namespace fuzzrec {
enum class Mode { on, off };
KL_ENUM(Mode, "Mode", {Mode::on, "on"}, {Mode::off, "off"});

struct Leaf {
    std::string id;
    std::optional<Mode> mode;
    std::uint16_t port = 0;
    std::vector<std::string> tags;
};
KL_RECORD(Leaf, "Leaf", KL_FIELD("id", id), KL_FIELD("mode", mode), KL_FIELD("port", port).with_default(),
          KL_FIELD("tags", tags).with_default(), KL_REJECT_UNKNOWN);

struct Root {
    std::vector<Leaf> leaves;
    std::map<std::string, Leaf> named;
    std::optional<double> ratio;
    std::optional<std::int64_t> offset;
    std::optional<kl::records::YamlValue> extra;
    kl::records::YamlValue rest;
};
KL_RECORD(Root, "Root", KL_FIELD("leaves", leaves).with_default(), KL_FIELD("named", named).with_default(),
          KL_FIELD("ratio", ratio), KL_FIELD("offset", offset), KL_FIELD("extra", extra), KL_KEEP_UNKNOWN(rest));
}  // namespace fuzzrec

namespace {

template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const kl::Error&) {
        // Refusing bad input is the expected outcome.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace kl::records;
    std::optional<fuzzrec::Root> root;
    quietly([&] { root = read_yaml<fuzzrec::Root>(text); });
    if (root) {
        // What the writers produce must read back to the same text.
        std::string written = to_yaml(*root);
        try {
            if (to_yaml(read_yaml<fuzzrec::Root>(written)) != written) __builtin_trap();
        } catch (const kl::Error&) {
            __builtin_trap();
        }
        quietly([&] { (void)to_json(*root); });
    }
    // JSON: read -> write -> read gives the same record (compared through
    // both writers, so a field the JSON writer drops still shows).
    std::optional<fuzzrec::Root> from_json;
    quietly([&] { from_json = read_json<fuzzrec::Root>(text); });
    if (from_json) {
        const std::string written = to_json(*from_json);
        try {
            const auto back = read_json<fuzzrec::Root>(written);
            if (to_json(back) != written || to_yaml(back) != to_yaml(*from_json)) __builtin_trap();
        } catch (const kl::Error&) {
            __builtin_trap();
        }
    }
    // A JSON text read as its events are made (passing over what is not
    // read, forgetting items once read) says what the reader of its whole
    // event stream says: the same record, or the same words at the same place.
    for (Dialect dialect : {Dialect::json_text, Dialect::json_buffered}) {
        std::string whole_said, pulled_said, whole_json, pulled_json;
        try {
            whole_json = to_json(read_stream<fuzzrec::Root>(load_json_events(text, dialect)));
        } catch (const kl::Error& e) {
            whole_said = e.message();
        }
        try {
            JsonPull pull(text, dialect);
            pulled_json = to_json(read_pulled<fuzzrec::Root>(pull));
        } catch (const kl::Error& e) {
            pulled_said = e.message();
        }
        if (whole_said != pulled_said || whole_json != pulled_json) __builtin_trap();
    }
    std::optional<fuzzrec::Leaf> leaf;
    quietly([&] { leaf = read_json_buffered<fuzzrec::Leaf>(text); });
    if (leaf) {
        const std::string written = to_json(*leaf, JsonLayout::pretty);
        try {
            if (to_json(read_json_buffered<fuzzrec::Leaf>(written), JsonLayout::pretty) != written) __builtin_trap();
        } catch (const kl::Error&) {
            __builtin_trap();
        }
    }
    // The configuration file: what `to_yaml` writes reads back to the record
    // it was written from.
    std::optional<kl::api::Config> config;
    quietly([&] { config = kl::api::Config::from_yaml(text); });
    if (config) {
        const std::string written = config->to_yaml();
        try {
            const kl::api::Config back = kl::api::Config::from_yaml(written);
            if (to_json(back) != to_json(*config) || back.to_yaml() != written) __builtin_trap();
        } catch (const kl::Error&) {
            __builtin_trap();
        }
    }
    quietly([&] {
        YamlValue v = parse_yaml(text);
        std::string out = emit_yaml(v);
        YamlValue back = parse_yaml(out);
        if (!(back == v)) __builtin_trap();
    });
    // A free JSON value written back reads as the same value.
    std::optional<YamlValue> value;
    quietly([&] { value = read_json<YamlValue>(text); });
    if (value) {
        for (JsonLayout layout : {JsonLayout::compact, JsonLayout::pretty}) {
            try {
                if (!(read_json<YamlValue>(emit_json(*value, layout)) == *value)) __builtin_trap();
            } catch (const kl::Error&) {
                __builtin_trap();
            }
        }
        (void)emit_json(*value, JsonLayout::pretty, KeyOrder::sorted);
    }
    return 0;
}
