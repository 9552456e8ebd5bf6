/*
 * Drives one self-update run, either a check of the release host or a full update, and returns its
 * outcome: remaining screen text, optional JSON report and failure. An update downloads to a
 * staging file, verifies its signature, runs it once for its version, compares that with the
 * running version and only then installs it. The order matters, since the trial run executes the
 * downloaded file and so must follow verification. Steps signal failure by throwing, and the call
 * operator turns a kl::Error into the outcome. Screen text gathers in a buffer that is flushed
 * before waits.
 */
#include "self_update/self_update.hpp"

#include <fmt/core.h>
#include <spdlog/logger.h>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "output/style.hpp"
#include "security/release_verifier.hpp"
#include "self_update/failure.hpp"
#include "self_update/fetch.hpp"
#include "self_update/install.hpp"
#include "self_update/log.hpp"
#include "self_update/probe.hpp"
#include "self_update/release.hpp"
#include "self_update/report.hpp"
#include "self_update/version.hpp"

namespace kl::self_update {

namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(300);
constexpr auto kCheckLimit = std::chrono::seconds(30);

// The human lines: held until the run is about to wait, then shown as its
// progress; those held when it ends are its outcome's text.
class Screen {
public:
    explicit Screen(const Progress& progress) : progress_(progress) {}
    void text(std::string_view s) { write(fmt::format("{}\n", s)); }
    void detail(std::string_view s) { write(fmt::format("  {}\n", s)); }
    void pair(std::string_view label, std::string_view value) {
        write(fmt::format("  {} {}\n", style::white(label), value));
    }
    void command(std::string_view s) { write(fmt::format("    {}\n", style::bright_cyan(s))); }
    void blank() { write("\n"); }
    void rule() { text(style::cyan(separator_line())); }

    // Shows what is held: the run waits next.
    void show() {
        // Nothing held means no call, so the callback is not handed an empty string.
        if (!held_.empty()) progress_(held_);
        held_.clear();
    }
    // Moves the buffer out, so this comes last, once the run has nothing more to write.
    std::string take() { return std::move(held_); }

private:
    void write(const std::string& s) { held_ += s; }
    // A reference, so the callback must outlive the screen; `run_self_update` keeps to this
    // because its `Run` ends within the call.
    const Progress& progress_;
    std::string held_;
};

class Run {
public:
    // The clock starts here, so the reported duration covers the whole run. The release address is
    // also fixed once, and the screen, the request, the signature and the report all use the same
    // one.
    Run(const Options& options, const Progress& progress)
        : options_(options),
          screen_(progress),
          base_{std::chrono::steady_clock::now(), release_url(options.url, options.channel), options.channel} {}

    Outcome operator()() {
        header();
        try {
            options_.check ? check() : update();
        } catch (const kl::Error& e) {
            // Only failures marked as reported yield a JSON report; other errors, such as a lost
            // connection, reach the caller through `failure` alone.
            if (is_reported(e)) print_report(failed(e.message()));
            outcome_.failure = std::make_shared<const kl::Error>(e);
        }
        // Taken after the catch, so lines written before a failure but not yet shown still reach
        // the caller.
        outcome_.text = screen_.take();
        // The move empties the member, so a `Run` serves for one call.
        return std::move(outcome_);
    }

private:
    void header() {
        screen_.blank();
        screen_.rule();
        screen_.text(style::bold_cyan("   KESTROLANE SELF-UPDATE"));
        screen_.rule();
        screen_.blank();
        screen_.pair("Versão atual:", style::cyan(kl::kVersion));
        screen_.pair("Canal:", style::cyan(options_.channel));
        screen_.pair("Arquitetura:", style::cyan(architecture()));
    }

    void check() {
        screen_.blank();
        screen_.detail(style::white("Verificando atualizações..."));
        screen_.show();
        http::Response head;
        try {
            http::Request request;
            // HEAD asks for the status and headers alone, so a check never transfers the release
            // itself.
            request.method = "HEAD";
            request.url = base_.download_url;
            head = release_client(kCheckLimit).send(request);
        } catch (kl::Error& e) {
            // The context is added to the caught error in place, and the bare `throw` passes that
            // same object on to the call operator.
            e.context("Falha ao verificar atualizações");
            throw;
        }
        if (head.is_success()) {
            screen_.blank();
            screen_.detail(style::green("✓ Servidor de atualização disponível"));
            // The size line is left out when the length is missing or does not read. Megabytes are
            // decimal: 12,345,678 bytes show as "12.3 MB".
            if (auto size = content_length(head))
                screen_.pair("Tamanho:", fmt::format("{:.1f} MB", static_cast<double>(*size) / 1'000'000.0));
            screen_.blank();
            screen_.detail(style::white("Para atualizar, execute:"));
            screen_.command(fmt::format("{} self-update", kProductName));
            screen_.blank();
            screen_.rule();
            print_report(make_report(base_, "available"));
            return;
        }
        std::string status = status_line(head.status);
        screen_.blank();
        screen_.detail(style::red("✗ Não foi possível verificar atualizações"));
        screen_.pair("Status:", style::red(status));
        screen_.blank();
        screen_.rule();
        // Automation that asked whether a release is there gets a failure
        // when the host could not say so.
        std::string error = fmt::format("Check failed: HTTP {}", status);
        // This branch returns normally instead of throwing, so it must set both the report and the
        // failure itself; the handler in the call operator does not run for it.
        print_report(failed(error));
        outcome_.failure = std::make_shared<const kl::Error>(error);
    }

    void update() {
        screen_.pair("Destino:", style::cyan(options_.install_path.string()));
        screen_.pair("Download:", style::cyan(base_.download_url));
        screen_.blank();
        screen_.detail(options_.force ? style::yellow("Forçando reinstalação (--force)...")
                                      : style::white("Baixando versão mais recente..."));
        screen_.blank();
        screen_.show();

        // A key that does not read refuses every release: find out before
        // downloading one.
        security::PublicKey key;
        try {
            key = security::decode_public_key(options_.release_public_key);
        } catch (const kl::Error& e) {
            refuse_signature(e.message());
        }

        http::Transport client = release_client(kDownloadLimit);
        // From here until `keep`, every way out of this function, a throw or the skip below,
        // deletes the staged file through its destructor.
        StagedRelease staged = download_release(client, base_.download_url, options_.install_path);
        // Must stay ahead of `probe`, which executes the staged file.
        verify(key, fetch_release_signature(client, base_.download_url), staged);
        screen_.detail(style::green("✓ Assinatura verificada"));
        screen_.show();

        std::string version = probe(staged);
        // With --force the version is not even parsed, so an equal, older or unreadable one is
        // installed too.
        if (!options_.force && !newer_or_refused(version)) return skipped();

        // The installation takes the file over: moved into place, or left
        // beside the old executable when it never got there.
        staged.keep();
        // `keep` only gave up the deletion, so `path()` still names the file. The same time limit
        // applies to the trial run above and to the check of the installed file.
        bool backup = install_release(staged.path(), options_.install_path, options_.version_run_limit);
        screen_.blank();
        screen_.detail(style::bold_green("✓ Atualização concluída!"));
        screen_.pair("Nova versão:", style::green(version));
        screen_.blank();
        screen_.detail(style::white("Verifique a versão instalada:"));
        screen_.command(fmt::format("{} --version", kProductName));
        screen_.blank();
        screen_.rule();
        SelfUpdateReport report = make_report(base_, "completed");
        // This is the whole trimmed output of the trial run, not a version number parsed from it.
        report.new_version = version;
        // True when something stood at the install path and was backed up. The backup file itself
        // is already gone by now, because a successful installation removes it.
        report.backup_created = backup;
        print_report(report);
    }

    void verify(const security::PublicKey& key, const std::string& signature_text, const StagedRelease& staged) {
        try {
            security::verify_file(key, security::decode_signature(signature_text), staged.path());
        } catch (const kl::Error& e) {
            // Only errors that carry a `ReleaseVerifyError` are presented as a refused signature;
            // anything else passes through unchanged.
            if (!e.payload<security::ReleaseVerifyError>()) throw;
            refuse_signature(e.message());
        }
    }

    // The new executable's own answer to `--version`, once it is verified.
    std::string probe(const StagedRelease& staged) {
        update_log->info("Verificando binário...");
        VersionRun run = run_version(staged.path(), options_.version_run_limit);
        // The failing cases have no `break`: they count on `fail_reported` not returning, or
        // control would run on into the next case.
        switch (run.result) {
            case VersionRun::Result::not_started:
                fail_reported(fmt::format("Binário baixado não é executável: {}", run.text));
            case VersionRun::Result::failed:
                // The trial run's failure quotes its standard error as it was
                // written, an empty one included; only a run past its limit
                // is described in the program's own words.
                fail_reported(fmt::format("Binário baixado falhou ao executar: {}",
                                          run.timed_out ? run.text : run.written));
            case VersionRun::Result::ok: break;
        }
        update_log->info("Binário válido: {}", run.text);
        return run.text;
    }

    // False when the release is the running version; refuses an older one
    // and one whose version does not read.
    bool newer_or_refused(const std::string& version_text) {
        auto current = parse_version(kl::kVersion);
        auto offered = parse_version_output(version_text);
        // An unreadable version on either side refuses the release, since without both there is
        // nothing to compare.
        if (!offered || !current)
            fail_reported(fmt::format("Versão do binário baixado não reconhecida: {}; use --force para instalar "
                                      "mesmo assim",
                                      kl::debug_quoted(version_text)));
        auto order = compare(*offered, *current);
        if (order < 0)
            fail_reported(fmt::format("Versão baixada ({}) é anterior à atual ({}); use --force para instalar "
                                      "mesmo assim",
                                      version_text, kl::kVersion));
        // With 0.67.0 running, 0.68.0 gives true and is installed, 0.67.0 gives false and is
        // skipped, and 0.66.0 was already refused above.
        return order > 0;
    }

    void skipped() {
        screen_.detail(style::bold_green("✓ Já está na versão mais recente!"));
        screen_.blank();
        screen_.detail(style::white("Use --force para reinstalar mesmo assim."));
        screen_.blank();
        screen_.rule();
        SelfUpdateReport report = make_report(base_, "skipped");
        // The versions compared equal, so the running one stands for the offered one, and
        // `new_version` matches `previous_version` in the report.
        report.new_version = std::string(kl::kVersion);
        print_report(report);
    }

    SelfUpdateReport failed(const std::string& error) {
        SelfUpdateReport report = make_report(base_, "failed");
        report.error = error;
        return report;
    }

    void print_report(const SelfUpdateReport& report) {
        // Nothing is printed here: the line is stored in the outcome for the caller, and without
        // the JSON option it is not even built.
        if (options_.json) outcome_.report = report_line(report);
    }

    // Not a copy, so the caller's options must stay alive and unchanged while the run lasts.
    const Options& options_;
    Screen screen_;
    ReportBase base_;
    Outcome outcome_;
};

}  // namespace

Outcome run_self_update(const Options& options, const Progress& progress) { return Run{options, progress}(); }

}  // namespace kl::self_update
