#pragma once
// Putting a verified release in place of the installed executable. The old
// executable is copied to "{path}.backup" (and synced) before anything
// changes; the new file replaces it by one rename (or, where the file system
// refuses the rename, by removing the old file and copying the new one in);
// the installed file must
// then answer `--version`, or the backup is renamed back. The backup goes only
// once the new executable has answered: a failed installation leaves it (and
// the new file, when that never reached the install path) behind. An
// immutable attribute on the old file is lifted for the rename and set again
// afterwards.

#include <chrono>
#include <filesystem>

namespace kl::self_update {

// Replaces `install_path` with `new_file` (in the same directory, so the
// rename is atomic where the file system allows it). Returns whether
// something stood at the install path (and so was backed up). Throws
// kl::Error: when the directory cannot be created, the backup cannot be made
// ("Falha ao criar backup em {}"; nothing changed), the rename is refused and
// the old file cannot be removed ("Falha ao remover binário antigo", or the
// "sudo chattr -i" hint when the file is immutable; the old executable stays
// beside its backup and `new_file`), the copy that stands in for the rename
// fails ("Falha ao copiar binário para destino"; nothing at the install path,
// the backup and `new_file` stay), or the installed file fails its
// `--version` run within `check_limit` (the old executable is back).
bool install_release(const std::filesystem::path& new_file, const std::filesystem::path& install_path,
                     std::chrono::milliseconds check_limit);

// `lsattr` lists the immutable flag for `path`; false when it cannot tell.
bool is_immutable(const std::filesystem::path& path);
// Removes the immutable flag with `chattr -i` when `is_immutable`; true when
// it did.
bool clear_immutable(const std::filesystem::path& path);
// `chattr +i`, whatever comes of it.
void restore_immutable(const std::filesystem::path& path);

}  // namespace kl::self_update
