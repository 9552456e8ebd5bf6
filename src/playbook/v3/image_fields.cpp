// The image union: a reference text, else the variants record. The node is
// buffered whole and the forms are tried on it in that order; a form that
// does not fit is dropped silently, and only the union's own error reaches
// the author.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

KL_DEFINE_RECORD(ImageVariant, "ImageVariant",
    KL_FIELD("id", id),
    KL_FIELD("tag", tag),
    KL_FIELD("default", is_default).with_default(),
    KL_FIELD("description", description),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(ImageVariants, "ImageVariants",
    KL_FIELD("base", base),
    KL_FIELD("variants", variants),
    KL_FIELD("pin", pin).with_default(),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3

void kl::records::Codec<kl::playbook::v3::Image>::read(Reader& r, playbook::v3::Image& out) {
    EventStream node = buffer_generic_value(r);
    const Event& first = node.events.front();
    if (first.kind == EventKind::scalar && first.scalar == ScalarKind::string) {
        out.form = first.text;
        return;
    }
    // The variants form as a buffered record: also a sequence of its fields
    // or keys by place (0, 1, 2), and no null standing for an empty list.
    ReadOptions as_buffered;
    as_buffered.records_from_sequences = true;
    as_buffered.index_keys = true;
    as_buffered.null_is_empty = false;
    playbook::v3::ImageVariants variants;
    if (!try_read(node, variants, as_buffered)) throw union_mismatch("Image");
    out.form = std::move(variants);
}

void kl::records::Codec<kl::playbook::v3::Image>::write(const playbook::v3::Image& v, YamlValue& out) {
    if (const auto* reference = std::get_if<std::string>(&v.form)) out = YamlValue(*reference);
    else out = to_yaml_value(std::get<playbook::v3::ImageVariants>(v.form));
}
