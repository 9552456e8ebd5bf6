// Feeds arbitrary bytes to the YAML and JSON readers: typed records, free
// values, and the writer's output read back. A crash, hang, leak or a
// written value that no longer reads is a fault.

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
    quietly([&] { read_json<fuzzrec::Root>(text); });
    quietly([&] { read_json_buffered<fuzzrec::Leaf>(text); });
    quietly([&] { kl::api::Config::from_yaml(text); });
    quietly([&] {
        YamlValue v = parse_yaml(text);
        std::string out = emit_yaml(v);
        YamlValue back = parse_yaml(out);
        if (!(back == v)) __builtin_trap();
    });
    quietly([&] {
        YamlValue v = read_json<YamlValue>(text);
        (void)emit_json(v, JsonLayout::pretty, KeyOrder::sorted);
    });
    return 0;
}
