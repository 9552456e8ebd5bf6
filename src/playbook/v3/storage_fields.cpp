// The field tables of the storage entries.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// Pairs each enumerator with its spelling in the document. A new kind needs an entry here as well
// as in the enum.
KL_DEFINE_ENUM(StorageKind, "StorageKind", {StorageKind::volume, "volume"}, {StorageKind::bind, "bind"},
        {StorageKind::config_file, "config_file"}, {StorageKind::tmpfs, "tmpfs"},
        {StorageKind::traefik_cert, "traefik_cert"});

// Ids and counts refuse a negative number as out of their range.
KL_DEFINE_RECORD(Owner, "Owner",
    KL_FIELD("uid", uid).negative_out_of_range(),
    KL_FIELD("gid", gid).negative_out_of_range(),
    KL_REJECT_UNKNOWN);

// Only `encrypt` may be left out in favour of its initialiser, false; the other members are
// optional and stay absent when not given.
KL_DEFINE_RECORD(Backup, "Backup",
    KL_FIELD("tag", tag),
    KL_FIELD("encrypt", encrypt).with_default(),
    KL_FIELD("frequency", frequency),
    KL_FIELD("retain", retain).negative_out_of_range(),
    KL_REJECT_UNKNOWN);

// `id`, `kind` and `mount` are neither optional nor defaulted, so an entry must give them, while
// `render` falls back to true. An absent `host` is left out on writing, unlike the other absent
// optionals, which are written as null.
KL_DEFINE_RECORD(Storage, "Storage",
    KL_FIELD("id", id),
    KL_FIELD("kind", kind),
    KL_FIELD("mount", mount),
    KL_FIELD("host_path", host_path),
    KL_FIELD("template", template_text),
    KL_FIELD("mode", mode),
    KL_FIELD("render", render).with_default(),
    KL_FIELD("size", size),
    KL_FIELD("owner", owner),
    KL_FIELD("host", host).omit_if_absent(),
    KL_FIELD("component", component),
    KL_FIELD("backup", backup),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
