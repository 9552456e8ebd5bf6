#include "edgewarden-core/dynamic.hpp"

#include "core/error.hpp"
#include "edgewarden-core/error.hpp"

namespace kl::records {

void Codec<edgewarden::RuleExpr>::read(Reader& r, edgewarden::RuleExpr& out) {
    std::string text = read_string(r);
    try {
        out = edgewarden::parse_whole_rule(text);
    } catch (const kl::Error& e) {
        throw ReadError(edgewarden::CoreError::rule(e.message()).text());
    }
}

void Codec<edgewarden::RuleExpr>::write(const edgewarden::RuleExpr& v, YamlValue& out) {
    out = YamlValue(edgewarden::rule_text(v));
}

void Codec<edgewarden::Service>::read(Reader& r, edgewarden::Service& out) {
    // The kind is only known once a form reads, so the value is buffered
    // first (typed by the core schema, repeated keys kept) and each kind is
    // tried on it; the error of a kind that does not fit is dropped.
    EventStream node = buffer_generic_value(r);
    ReadOptions rules;
    rules.records_from_sequences = true;
    rules.index_keys = true;
    rules.null_is_empty = false;
    edgewarden::LoadBalancerService lb;
    if (try_read(node, lb, rules)) {
        out.kind = std::move(lb);
        return;
    }
    edgewarden::WeightedService weighted;
    if (try_read(node, weighted, rules)) {
        out.kind = std::move(weighted);
        return;
    }
    edgewarden::MirroringService mirroring;
    if (try_read(node, mirroring, rules)) {
        out.kind = std::move(mirroring);
        return;
    }
    edgewarden::FailoverService failover;
    if (try_read(node, failover, rules)) {
        out.kind = std::move(failover);
        return;
    }
    throw ReadError("data did not match any variant of untagged enum Service");
}

void Codec<edgewarden::Service>::write(const edgewarden::Service& v, YamlValue& out) {
    std::visit([&](const auto& kind) { Codec<std::decay_t<decltype(kind)>>::write(kind, out); }, v.kind);
}

}  // namespace kl::records

namespace kl::edgewarden {

DynamicConfig read_dynamic_config(std::string_view text) {
    records::ReadOptions options;
    options.require_document = true;
    // An optional value under the core null tag is absent in every plain
    // null form, the empty one included, as without the tag.
    options.null_tag_on_plain_null_forms = true;
    return records::read_yaml<DynamicConfig>(text, options);
}

}  // namespace kl::edgewarden
