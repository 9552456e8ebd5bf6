#pragma once
// The inspection commands (list, status, verify --all, recovery list,
// snapshot) read the older family's local manifests only; an instance
// deployed from a v3 template has a deploy record instead. Their human
// output points at the command that examines those.

#include <filesystem>
#include <string>

namespace kl::cli {

// "→ N instance(s) with a deploy record: examine them with `kestrolane
// drift --all`" and a line break, or "" when no instance under <home>/
// manifests has a deploy record (deploy.json).
std::string deploy_records_hint(const std::filesystem::path& home);

}  // namespace kl::cli
