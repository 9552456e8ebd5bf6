#pragma once
// The instance secret store: one plain file per secret at
// <secrets root>/<instance uid>/secrets/<name>, holding exactly the value's
// bytes, mode 0600. The deploy pipeline, adoption and the env command all
// read and write secrets only through here.
//
// Every function takes the secrets root (roots::Roots::secrets). Every
// operation but instance_secret_path validates the uid and the name first,
// so no path built here can leave that root. Failures are
// kl::Error; an invalid component carries the IoErrorKind::invalid_input
// payload, content that is not UTF-8 IoErrorKind::invalid_data. No value
// ever appears in an error message.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::secrets {

// <root>/<uid>/secrets/<name>, without any validation.
std::filesystem::path instance_secret_path(const std::filesystem::path& root, std::string_view instance_uid,
                                           std::string_view name);

// A valid component is non-empty, does not begin with "." and holds only
// ASCII letters, digits, "-" and "_". Otherwise throws kl::Error
// "<label> inválido como componente de caminho: \"<value>\"" (the value
// quoted and escaped) with the invalid_input payload.
void check_path_component(std::string_view label, std::string_view value);

// instance_secret_path after checking the uid (label instance_uid), then the
// name (label name).
std::filesystem::path secret_file_path(const std::filesystem::path& root, std::string_view instance_uid,
                                       std::string_view name);

// The stored value unchanged, or nullopt when the instance never stored it.
// A file that cannot be read throws the system's error alone ("Is a
// directory"), one that is not UTF-8 "stream did not contain valid UTF-8".
std::optional<std::string> read_instance_secret(const std::filesystem::path& root, std::string_view instance_uid,
                                                std::string_view name);

// Stores `value` by atomic replacement: a reader or a crash sees the old
// value or the new one, never a mix, and the file ends with mode 0600
// whatever mode an older file had. Missing directories are created, the
// instance's own (<uid> and its secrets directory) with mode 0700. Refused
// (refuse_linked_instance_dir) when the instance's directory is a link.
void write_instance_secret(const std::filesystem::path& root, std::string_view instance_uid, std::string_view name,
                           std::string_view value);

// The names stored for the instance, in byte order: regular files whose
// names are valid components (links, directories, dot files and leftovers
// of an interrupted write are not secrets). Empty when nothing was stored.
std::vector<std::string> list_instance_secrets(const std::filesystem::path& root, std::string_view instance_uid);

// Throws kl::Error naming the path when <root>/<uid> or <root>/<uid>/secrets
// is a symbolic link: the store writes and removes only inside its root,
// never through a link to some other directory of the host.
void refuse_linked_instance_dir(const std::filesystem::path& root, std::string_view instance_uid);

enum class Removal { removed, not_stored };
Removal remove_instance_secret(const std::filesystem::path& root, std::string_view instance_uid,
                               std::string_view name);

}  // namespace kl::secrets
