#pragma once
// The certificate export directories the deploys of this home created. The
// data tree also holds the instances' writable storage, where a container
// can plant a marker of its own; only these directories, mounted read-only
// into their containers, are trusted to name the host whose certificate and
// key they receive.

#include <filesystem>
#include <set>

#include "roots/roots.hpp"

namespace kl::deploy {

// `<storage_base>/<id>` (its links resolved, as far as it exists) of every
// `traefik_cert` storage in the template snapshot (or one of its profiles)
// of every instance whose deploy record holds a storage base. A directory
// that any instance's template or one of its profiles mounts writable (a
// volume, a bind, the config files' directory), itself or through a
// directory above it, is left out: the directories are compared as the
// system reaches them (links resolved, and by device and inode), never by
// how a record or a template spells them. An instance whose record or
// snapshot cannot be read names none.
std::set<std::filesystem::path> deployed_cert_export_dirs(const kl::roots::Roots& roots);

}  // namespace kl::deploy
