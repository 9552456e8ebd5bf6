#pragma once
// Where the per-instance state lives: <home>/manifests/<uid>/ holds the deploy
// record, its saga log and lock (newer family) or manifest.yaml and its
// secrets (older family). Every uid that becomes a path component passes
// checked_uid first, so no record can be read or written outside its
// instance directory.

#include <filesystem>
#include <string>

namespace kl::manifest {

// Rejects an instance uid (or manifest id) that is not one safe path
// component; returns it unchanged otherwise.
const std::string& checked_uid(const std::string& uid);

// <root>/manifests/<uid>
std::filesystem::path instance_dir(const std::filesystem::path& root, const std::string& uid);
// <root>/manifests/<uid>/deploy.json
std::filesystem::path deploy_record_path(const std::filesystem::path& root, const std::string& uid);
// <root>/manifests/<uid>/saga.jsonl
std::filesystem::path saga_log_path(const std::filesystem::path& root, const std::string& uid);
// <root>/manifests/<uid>/.lock
std::filesystem::path lock_path(const std::filesystem::path& root, const std::string& uid);

// Refuses an instance's record file (deploy.json, manifest.yaml) when it or
// its instance directory is a symbolic link: everything under the home is
// the program's own, and a link in an instance's place would read a file
// from anywhere as its record. Throws kl::Error "{path} is a symbolic link".
void refuse_linked_record(const std::filesystem::path& record_file);

}  // namespace kl::manifest
