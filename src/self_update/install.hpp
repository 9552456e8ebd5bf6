#pragma once
// Putting a verified release in place of the installed executable. The old
// executable is copied to "{path}.backup" (and synced) before anything
// changes; the new file replaces it by one rename, from beside it in the same
// directory, so that at every moment a whole executable stands at the path.
// Only where no rename can replace it is the old file removed and the new one
// copied in, the backup put back when that copy fails. The installed file
// must then answer `--version`, or the backup is renamed back. The backup
// goes only once the new executable has answered: a failed installation
// leaves it (and the new file, when that never reached the install path)
// behind. An immutable attribute on the old file is lifted for the rename and
// set again afterwards.

#include <chrono>
#include <filesystem>

namespace kl::self_update {

// Replaces `install_path` with `new_file` (in the same directory, so one
// rename puts it there; a file on another file system is copied beside the
// install path first). Returns whether something stood at the install path
// (and so was backed up). Throws kl::Error: when the directory cannot be
// created, the backup cannot be made ("Falha ao criar backup em {}"; nothing
// changed), no rename can replace the old file and it cannot be removed
// ("Falha ao remover binário antigo", or the "sudo chattr -i" hint when the
// file is immutable; the old executable stays beside its backup and
// `new_file`), the copy that stands in for the rename fails ("Falha ao copiar
// binário para destino" under "Atualização desfeita: ..." once the backup is
// back, or, when it cannot be put back, under a message naming the backup
// and the command that restores it), or the installed file fails its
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
