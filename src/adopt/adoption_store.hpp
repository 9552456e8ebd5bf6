#pragma once
// Writing an adoption record into the adopted root. The record document and
// its readers live with the instance records (manifest/adoption_record.hpp).

#include <filesystem>

#include "manifest/adoption_record.hpp"

namespace kl::adopt {

// Validates the uid, creates the adopted root (then mode 0700) and writes
// <root>/<uid>.json by atomic replacement: a new record 0600 (as the umask
// narrows it), a rewritten one keeping its mode. Throws kl::Error.
void write_adoption_record(const std::filesystem::path& root, const manifest::AdoptionRecord& record);

}  // namespace kl::adopt
