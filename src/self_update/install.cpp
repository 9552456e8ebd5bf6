#include "self_update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/core.h>
#include <spdlog/logger.h>
#include <system_error>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "self_update/log.hpp"
#include "self_update/probe.hpp"
#include "self_update/release.hpp"
#include "self_update/system.hpp"

namespace kl::self_update {

namespace fs = std::filesystem;

namespace {

fs::path directory_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Makes the renames in `dir` durable. Called once the change is made: a
// failure cannot undo it and only leaves durability to the next writeback.
void sync_directory(const fs::path& dir) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) ::fsync(d.get());
}

// lsattr and chattr read a leading "-" as an option.
std::string as_argument(const fs::path& path) {
    std::string p = path.string();
    return !p.empty() && p[0] == '-' ? "./" + p : p;
}

void copy_contents(int in, int out) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) throw os_error(errno);
        break;  // this file system cannot copy in the kernel: copy by hand
    }
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw os_error(errno);
            }
            done += w;
        }
    }
}

// The backup is the only copy of the old executable once the rename is done,
// so it is complete and synced before anything else happens. Whatever stood
// at the backup path before is replaced; a directory there is not touched.
void make_backup(const fs::path& from, const fs::path& backup) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw os_error(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw os_error(errno);
    if (!S_ISREG(st.st_mode)) throw kl::Error(fmt::format("{} não é um arquivo regular", from.string()));
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) throw os_error(errno);
    UniqueFd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw os_error(errno);
    try {
        copy_contents(in.get(), out.get());
        if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fsync(out.get()) != 0) throw os_error(errno);
    } catch (...) {
        ::unlink(backup.c_str());
        throw;
    }
}

// Copies the new executable, already open as `in`, to the now free install
// path with its permission bits, synced. A partial copy is removed: the
// backup is then the only copy of the old executable, and no half-written
// one stands in its place.
void copy_into_place(int in, const fs::path& install_path) {
    struct stat st {};
    if (::fstat(in, &st) != 0 || ::lseek(in, 0, SEEK_SET) != 0) throw os_error(errno);
    UniqueFd out(
        ::open(install_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) throw os_error(errno);
    try {
        copy_contents(in, out.get());
        if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fsync(out.get()) != 0) throw os_error(errno);
    } catch (...) {
        ::unlink(install_path.c_str());
        throw;
    }
}

// The command an operator runs to put the old executable back from its
// backup, with both paths quoted for a shell.
std::string put_back_command(const fs::path& backup, const fs::path& install_path) {
    auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    return fmt::format("cp -p -- {} {}", quoted(backup.string()), quoted(install_path.string()));
}

// Puts the backup where the old executable stood, once the old file was
// removed and the new one did not take its place: by a rename, else by a
// copy. Throws `failure` under what stands at the install path then.
[[noreturn]] void put_backup_back(const fs::path& backup, const fs::path& install_path, kl::Error failure) {
    std::string why;
    if (::rename(backup.c_str(), install_path.c_str()) == 0) {
        sync_directory(directory_of(install_path));
        throw std::move(failure).context(
            fmt::format("Atualização desfeita: versão anterior restaurada em {}", install_path.string()));
    }
    why = os_error(errno).message();
    bool copied = false;
    try {
        UniqueFd from(::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (from.get() < 0) throw os_error(errno);
        copy_into_place(from.get(), install_path);
        sync_directory(directory_of(install_path));
        copied = true;
    } catch (const kl::Error& e) {
        why = e.message();
    }
    if (copied)
        throw std::move(failure).context(
            fmt::format("Atualização desfeita: versão anterior restaurada em {}", install_path.string()));
    throw std::move(failure).context(
        fmt::format("Nenhum executável em {}: a versão anterior ficou em {} e não pôde ser reposta ({}); para "
                    "repô-la: {}",
                    install_path.string(), backup.string(), why, put_back_command(backup, install_path)));
}

// Writes the new executable, already open as `in`, to a file of its own
// beside the install path and renames that over it: what stands at the path
// is the old executable until the rename makes it the new one. False, with
// nothing left behind, when that cannot be done here (the directory takes no
// new file, the disk is full, or the rename is refused there too).
bool install_beside(int in, const fs::path& install_path) {
    const fs::path beside = directory_of(install_path) / fmt::format(".{}.install.{}", kProductName, ::getpid());
    ::unlink(beside.c_str());  // only ever a leftover of this process id
    try {
        copy_into_place(in, beside);
    } catch (const kl::Error&) {
        return false;
    }
    if (::rename(beside.c_str(), install_path.c_str()) != 0) {
        ::unlink(beside.c_str());
        return false;
    }
    return true;
}

// The new file gets its final mode and reaches the disk before it replaces
// the old one, so the install path never holds a partial executable. One
// rename replaces it. A new file on another file system is first copied
// beside the install path and renamed from there. Only where neither rename
// can be done is the old file (backed up already) removed and the new one
// copied in; a failure after that removal puts the backup back. An old file
// that cannot be removed stays as it was.
void install_binary(const fs::path& new_file, const fs::path& install_path, const fs::path& backup) {
    // Held open from here, so the copy reads the very file that was checked.
    UniqueFd f(::open(new_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.get() < 0 || ::fchmod(f.get(), 0755) != 0 || ::fsync(f.get()) != 0) throw os_error(errno);
    if (::rename(new_file.c_str(), install_path.c_str()) != 0) {
        if (errno == EXDEV && install_beside(f.get(), install_path)) {
            ::unlink(new_file.c_str());  // in place now; a leftover only costs disk space
        } else {
            struct stat st {};
            const bool had_old = ::lstat(install_path.c_str(), &st) == 0;
            if (had_old && ::unlink(install_path.c_str()) != 0) {
                int err = errno;
                if (is_immutable(install_path)) {
                    throw os_error(err).context(
                        fmt::format("Falha ao remover binário antigo: o arquivo está marcado como immutable (chattr "
                                    "+i). Como root: 'sudo chattr -i {}' antes de tentar de novo.",
                                    install_path.string()));
                }
                throw os_error(err).context("Falha ao remover binário antigo");
            }
            try {
                kl::with_context("Falha ao copiar binário para destino",
                                 [&] { copy_into_place(f.get(), install_path); });
            } catch (kl::Error& e) {
                if (!had_old) throw;
                put_backup_back(backup, install_path, std::move(e));
            }
            ::unlink(new_file.c_str());  // in place now; a leftover only costs disk space
        }
    }
    if (::chmod(install_path.c_str(), 0755) != 0) throw os_error(errno);
    sync_directory(directory_of(install_path));
}

// Puts back what stood at the install path before the rename: the backup,
// or nothing when there was no old executable. Throws when it cannot, with
// `failure` (why the new executable was refused) as the outer message.
void roll_back(const fs::path& install_path, const fs::path& backup, bool had_old, const std::string& failure) {
    int rc = had_old ? ::rename(backup.c_str(), install_path.c_str()) : ::unlink(install_path.c_str());
    if (rc != 0) {
        throw os_error(errno)
            .context(had_old ? fmt::format("Falha ao restaurar a versão anterior; o backup continua em {}; para "
                                           "repô-la: {}",
                                           backup.string(), put_back_command(backup, install_path))
                             : fmt::format("Falha ao remover {}", install_path.string()))
            .context(failure);
    }
    sync_directory(directory_of(install_path));
}

}  // namespace

bool is_immutable(const fs::path& path) {
    kl::ProcessSpec spec;
    spec.argv = {"lsattr", as_argument(path)};
    kl::ProcessResult res;
    try {
        res = kl::run_process(spec);
    } catch (const kl::Error&) {
        return false;  // no lsattr here: nothing counts as immutable
    }
    if (!res.success()) return false;
    std::string out = kl::utf8_lossy(res.out);
    std::string_view rest = trim_ascii(out);
    return rest.substr(0, rest.find_first_of(" \t\n\r\f\v")).find('i') != std::string_view::npos;
}

bool clear_immutable(const fs::path& path) {
    if (!is_immutable(path)) return false;
    kl::ProcessSpec spec;
    spec.argv = {"chattr", "-i", as_argument(path)};
    kl::ProcessResult res;
    try {
        res = kl::run_process(spec);
    } catch (const kl::Error& e) {
        const auto* code = e.payload<std::error_code>();
        update_log->error("Failed to spawn chattr: {}", code ? code->message() : e.message());
        return false;
    }
    if (res.success()) {
        update_log->info("Removed immutable bit from {} for self-update", path.string());
        return true;
    }
    update_log->error("chattr -i {} failed: {}", path.string(), trim_ascii(kl::utf8_lossy(res.err)));
    return false;
}

void restore_immutable(const fs::path& path) {
    kl::ProcessSpec spec;
    spec.argv = {"chattr", "+i", as_argument(path)};
    try {
        kl::run_process(spec);
    } catch (const kl::Error&) {
        // Whether it ran or not, the run goes on: the flag is a courtesy to
        // the operator who set it, not part of the installation.
    }
    update_log->info("Restored immutable bit on {}", path.string());
}

bool install_release(const fs::path& new_file, const fs::path& install_path, std::chrono::milliseconds check_limit) {
    fs::path parent = install_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        if (!fs::exists(parent, ec)) {
            fs::create_directories(parent, ec);
            if (ec) throw kl::Error(ec.message()).context("Falha ao criar diretório de instalação");
        }
    }
    fs::path backup = install_path.string() + ".backup";
    std::error_code ec;
    bool had_old = fs::symlink_status(install_path, ec).type() != fs::file_type::not_found;
    if (had_old) {
        update_log->info("Criando backup em: {}", backup.string());
        kl::with_context(fmt::format("Falha ao criar backup em {}", backup.string()),
                         [&] { make_backup(install_path, backup); });
    }
    bool cleared = clear_immutable(install_path);
    update_log->info("Instalando em: {}", install_path.string());
    try {
        install_binary(new_file, install_path, backup);
        VersionRun run = run_version(install_path, check_limit);
        if (run.result != VersionRun::Result::ok) {
            std::string failure = fmt::format("Binário instalado falhou ao executar: {}", trim_ascii(run.text));
            roll_back(install_path, backup, had_old, failure);
            throw kl::Error(failure).context(
                had_old ? fmt::format("Atualização desfeita: versão anterior restaurada em {}", install_path.string())
                        : fmt::format("Atualização desfeita: {} removido", install_path.string()));
        }
    } catch (...) {
        if (cleared) restore_immutable(install_path);
        // A failed installation leaves its backup where it is, beside the old
        // executable or in place of it, for the operator to see what was
        // there; a rollback has already renamed it back.
        throw;
    }
    if (cleared) restore_immutable(install_path);
    // The new executable answered; the old one is no longer needed.
    ::unlink(backup.c_str());
    return had_old;
}

}  // namespace kl::self_update
