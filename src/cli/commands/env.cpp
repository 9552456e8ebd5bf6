/*
 * Stores, removes and lists the secrets of one instance outside a deploy. Each command has a body
 * that fills a data struct and a second function that words that struct for people; `answer`
 * decides whether the words or a machine envelope go out. Set and unset check the names, take the
 * deploy lock if the instance has a manifests directory, change the secret file, and then clear
 * the key's placeholder mark in the deploy record. A record that cannot be read becomes a warning,
 * not a failure. Show takes no lock and changes nothing.
 */
#include "cli/commands/env.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/core.h>
#include <string>
#include <system_error>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/run_record.hpp"
#include "output/output_error.hpp"
#include "output/style.hpp"
#include "playbook/v3/template_io.hpp"
#include "records/record.hpp"
#include "secrets/store.hpp"
#include "templates/sources.hpp"

namespace kl::cli {

namespace {
const char* const kEnvJsonHelp = "Atalho para `-o json`";
}  // namespace

template <class B>
void fields(B& b, EnvSetArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância (o `--instance-uid` do deploy)"));
    b.field(r.key, positional("key").with_help("Nome do secret (`[A-Za-z0-9_-]`), ex.: `SMTP_PASS`"));
    // Together these rules demand exactly one source: the positional is required without
    // `--from-stdin` and refused with it. `run_set` tests the same rule again, so it also holds
    // for arguments built without the parser.
    b.field(r.value, positional("value")
                         .make_required()
                         .unless_present("from_stdin")
                         .conflicts("from_stdin")
                         .with_help("Valor. Fica no histórico do shell — prefira `--from-stdin`"));
    b.field(r.from_stdin, option("from_stdin").with_help("Lê o valor do stdin (remove UM newline final)"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

template <class B>
void fields(B& b, EnvUnsetArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância"));
    b.field(r.key, positional("key").with_help("Nome do secret a remover"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

template <class B>
void fields(B& b, EnvShowArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância"));
    b.field(r.reveal, option("reveal").with_help("Mostra os valores em claro (default: mascarados)"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

KL_CLI_ARGS(EnvSetArgs);
KL_CLI_ARGS(EnvUnsetArgs);
KL_CLI_ARGS(EnvShowArgs);

namespace env {

namespace {
const std::string kSetExample = "kestrolane env set mail-001 SMTP_PASS 'k7pq2'";
const std::string kStdinExample =
    "printf '%s' \"$SMTP_PASS\" | kestrolane env set mail-001 SMTP_PASS --from-stdin";
const std::string kShowExample = "kestrolane env show mail-001                  # valores mascarados";
const std::string kRevealExample = "kestrolane env show mail-001 --reveal -o json";
const std::string kUnsetExample = "kestrolane env unset mail-001 SMTP_PASS";
}  // namespace

void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about,
                                   kSetExample + " " + kStdinExample + " " + kShowExample + " " + kRevealExample + " " +
                                       kUnsetExample,
                                   true);
}

void define_set(argparse::Command& cmd) {
    define_args<EnvSetArgs>(cmd);
    cmd.long_about = cmd.about + ".\n\nO container em execução só recebe o valor depois de refazer o deploy.\n\nExamples: " +
                     kSetExample + " " + kStdinExample;
}

void define_unset(argparse::Command& cmd) {
    define_args<EnvUnsetArgs>(cmd);
    cmd.long_about = cmd.about +
                     ".\n\nNo próximo deploy o secret volta a ser resolvido pela cadeia de providers (e ao "
                     "placeholder, se `on_missing: placeholder`).\n\nExamples: " +
                     kUnsetExample;
}

void define_show(argparse::Command& cmd) {
    define_args<EnvShowArgs>(cmd);
    cmd.long_about = with_examples(cmd.about, "kestrolane env show mail-001 " + kRevealExample, true);
}

}  // namespace env

namespace env {

namespace {

using kl::output::ErrorCode;
using kl::output::OutputError;

// A value that begins with this was written by the deploy in place of a
// secret nothing could resolve; it is never accepted as a real value.
constexpr std::string_view kPlaceholderPrefix = "KESTROLANE_PLACEHOLDER_";
// The mask has a fixed length, so the output does not tell how long the hidden value is.
constexpr std::string_view kMask = "********";

kl::Error coded(ErrorCode code, std::string message) { return OutputError::make(code, std::move(message)).into_error(); }

// The component check of the store, answered as invalid input.
void check_component(std::string_view label, std::string_view value) {
    try {
        kl::secrets::check_path_component(label, value);
    } catch (const kl::Error& e) {
        throw coded(ErrorCode::InvalidInput, e.message());
    }
}

// A prefix match: `KESTROLANE_PLACEHOLDER_SMTP_PASS` counts, and so does the bare prefix.
// `run_set` refuses such values and `run_show` reports them as still to be set.
bool is_placeholder(std::string_view value) { return value.starts_with(kPlaceholderPrefix); }

// The command line needs `--species`, so without a known species there is none to offer and
// callers must handle nullopt.
std::optional<std::string> redeploy_command(const std::optional<std::string>& species, const std::string& uid) {
    if (!species) return std::nullopt;
    return fmt::format("kestrolane deploy --species {} --instance-uid {} --apply", *species, uid);
}

// The instance's deploy record, or nullopt with a warning when it cannot be
// read: the command then goes on as if there were none.
struct RecordView {
    std::optional<kl::manifest::DeployRecord> record;
    std::optional<std::string> species;
};
RecordView load_record(const kl::manifest::DeployRecordStore& store, const std::string& uid,
                       std::vector<std::string>& warnings) {
    RecordView view;
    try {
        view.record = store.load(uid);
    } catch (const kl::Error& e) {
        warnings.push_back(fmt::format(
            "deploy-record de `{}` ilegível ({}) — marca de placeholder não consultada/atualizada", uid,
            chain_text(e)));
    }
    // An empty species counts as unknown. A view can therefore hold a record and still have no
    // `species`, and callers test the two separately.
    if (view.record && !view.record->species.empty()) view.species = view.record->species;
    return view;
}

// The secrets the species' local template declares, or the reason why they
// cannot be known here.
struct TemplateSecrets {
    std::optional<std::map<std::string, kl::playbook::v3::Secret>> secrets;
    std::string failure;
};
// Never throws `kl::Error`: a template that cannot be read and one that does not parse both leave
// `secrets` unset and put the reason in `failure`. Callers must test `secrets` first; an empty map
// is a valid answer and means that the template declares none.
TemplateSecrets template_secrets(Context& ctx, const std::string& species) {
    TemplateSecrets out;
    kl::templates::LocalTemplate local;
    try {
        local = kl::templates::read_local_template(species, std::nullopt, ctx.roots.home);
    } catch (const kl::Error& e) {
        out.failure = chain_text(e);
        return out;
    }
    try {
        out.secrets = kl::playbook::v3::read_template_text(local.text).secrets;
    } catch (const kl::Error& e) {
        out.failure = fmt::format("template `{}` não parseia: {}", species, chain_text(e));
    }
    return out;
}

// Holds the instance's deploy lock while the command changes it, when the
// instance has a directory under manifests/ at all: anything else there (a
// regular file) holds no deploy to wait for, and the value is stored
// without the lock.
std::optional<kl::manifest::DeployLock> lock_instance(Context& ctx, const std::string& uid) {
    std::error_code ec;
    // The `error_code` overload makes a failed lookup read as "not a directory" instead of
    // throwing, so an instance that was never deployed can have its secrets stored in advance.
    if (!std::filesystem::is_directory(ctx.roots.manifests() / uid, ec)) return std::nullopt;
    try {
        return kl::manifest::DeployLock::acquire_existing(ctx.roots.home, uid);
    } catch (const kl::Error& e) {
        // The message promises that nothing was written, so `lock_instance` has to be called
        // before the first change to the store.
        throw coded(ErrorCode::UnexpectedState,
                    fmt::format("{} — nada foi gravado; tente de novo quando o deploy terminar", chain_text(e)));
    }
}

// Removes the key's placeholder mark and saves the record; true when it was
// marked.
bool clear_placeholder_mark(kl::manifest::RunRecord& record, const std::string& key,
                            const std::string& failure_context) {
    // Returning early when there is no record or no mark for the key avoids a save that would
    // change nothing, and tells the caller not to report a cleared mark.
    if (!record || !record->placeholder_secrets.count(key)) return false;
    with_context(failure_context, [&] {
        // Erases this one key inside the callback that `save` runs; the marks of other secrets
        // stay.
        record.save([&](kl::manifest::DeployRecord& r) { r.placeholder_secrets.erase(key); });
    });
    return true;
}

// A secret is a password, a token or a key: far below this. Input beyond
// it (a file or a device piped by mistake) is refused before it is held.
constexpr std::size_t kMaxStdinValueBytes = std::size_t{1} << 20;

std::string read_stdin_value(Input& in) {
    std::string text;
    // The limit is the value's: the final line end removed below ("\r\n"
    // at most) is read beyond it.
    try {
        text = in.all(kMaxStdinValueBytes + 2);
    } catch (kl::Error& e) {
        throw std::move(e).context("lendo o valor do stdin (--from-stdin)");
    }
    // Removes one line end and no more: "abc\r\n" becomes "abc", "abc\n\n" becomes "abc\n", and
    // "abc\r" stays as it is because a carriage return is dropped only together with a newline.
    if (text.ends_with('\n')) {
        text.pop_back();
        if (text.ends_with('\r')) text.pop_back();
    }
    // The read allows two bytes more than a value may have, so the size is tested again after
    // trimming. A value of 1048576 bytes followed by "\r\n" passes; 1048577 bytes without a line
    // end fit the read limit but are refused here.
    if (text.size() > kMaxStdinValueBytes)
        throw coded(ErrorCode::InvalidInput,
                    fmt::format("valor do stdin (--from-stdin) maior que o limite de {} — nada foi gravado",
                                kl::size_text(kMaxStdinValueBytes)));
    // Bytes that are not UTF-8 end the command here, before `run_set` has taken the lock or
    // touched the store.
    if (!is_valid_utf8(text))
        throw kl::Error("stream did not contain valid UTF-8").context("lendo o valor do stdin (--from-stdin)");
    return text;
}

// `head`, the warnings on stderr after it, then `tail`.
Answer with_warnings(std::string head, const std::vector<std::string>& warnings, const std::string& tail) {
    // Measured before `head` is moved from. It is the offset in the combined text where the
    // warnings belong: with a head of 40 bytes they appear after byte 40 and before the tail.
    const std::size_t at = head.size();
    Answer a = Answer::text(std::move(head) + tail);
    for (const std::string& w : warnings)
        a.on_stderr(fmt::format("{} {}\n", style::yellow("warn:"), kl::terminal_safe(w)), at);
    return a;
}

// Answers with the envelope `command` in a machine format, the --json
// switch choosing JSON (its error envelope on failure), else with the human
// answer of `human`.
template <class Data>
Answer answer(Context& ctx, bool json, const std::string& command, const std::function<Data()>& body,
              const std::function<Answer(const Data&)>& human) {
    // The command's own `--json` wins over the global output format.
    const output::OutputFormat format = json ? output::OutputFormat::json : ctx.format;
    // In human format an error thrown by the body leaves this function as an exception; in the
    // other formats a `kl::Error` is caught below and becomes a failure envelope. `human` is not
    // called for those formats, so whatever a machine reader needs must be in `Data`, the warnings
    // included.
    if (format == output::OutputFormat::human) return human(body());
    Answer a;
    try {
        a = Answer::payload(command, records::to_yaml_value(body()), nullptr);
    } catch (const kl::Error& e) {
        a = Answer::failure(command, e);
    }
    // Set on the answer itself because it can differ from `ctx.format`: with `--json` and a human
    // global format, the answer still has to go out as JSON.
    a.format = format;
    a.indented = true;
    return a;
}

// Words what the next deploy will do with a key whose stored value is gone. The order of the tests
// matters: a `random` provider is looked for before `on_missing`, because it calls for the
// stronger warning that the old value will be replaced by a new one.
std::string next_deploy_text(const std::string& key, const kl::playbook::v3::Secret* secret) {
    using kl::playbook::v3::BuiltinProvider;
    // Null means that the caller has no declaration to consult, so the text can promise no more
    // than the provider chain.
    if (!secret)
        return fmt::format("no próximo deploy `{}` volta a ser resolvido pela cadeia de providers do template "
                           "(template não conferido localmente)",
                           key);
    // One matching provider anywhere in the chain is enough.
    const bool random = std::any_of(secret->providers.begin(), secret->providers.end(), [](const auto& p) {
        // A provider's source is either a built-in word or a text.
        if (const auto* word = std::get_if<BuiltinProvider>(&p.source)) return *word == BuiltinProvider::random;
        const std::string& text = std::get<std::string>(p.source);
        // Compares what stands before the first colon: "random:32" gives "random" and matches,
        // while "randomized" does not. Without a colon, `find` returns npos and the whole text is
        // compared.
        return text.substr(0, text.find(':')) == "random";
    });
    if (random)
        return fmt::format("no próximo deploy `{}` será REGENERADO (provider `random`) — se o valor antigo já estava "
                           "em uso (ex.: senha de banco), a aplicação pode perder acesso",
                           key);
    // The arguments are numbered because the key is used twice: for `SMTP_PASS`, `{1}{0}` gives
    // `KESTROLANE_PLACEHOLDER_SMTP_PASS`.
    if (secret->on_missing == kl::playbook::v3::OnMissing::placeholder)
        return fmt::format("no próximo deploy `{0}` volta à cadeia de providers; se nada resolver, sobe de novo com o "
                           "placeholder `{1}{0}` (on_missing: placeholder)",
                           key, kPlaceholderPrefix);
    return fmt::format("no próximo deploy `{}` volta à cadeia de providers; se nada resolver, o deploy FALHA "
                       "(on_missing: fail)",
                       key);
}

}  // namespace

// Lists the stored secrets together with the keys the deploy record marks as placeholders, so a
// key that is marked but has no stored value still appears.
Answer run_show(Context& ctx, const EnvShowArgs& args) {
    const std::string& uid = args.instance_uid;
    return answer<EnvShowData>(
        ctx, args.json, "env.show",
        [&] {
            // Comes first because the uid is next used to find the instance's secrets and its
            // record.
            check_component("instance_uid", uid);
            EnvShowData data;
            data.instance_uid = uid;
            data.revealed = args.reveal;
            // The names must arrive sorted, since the loop below looks them up with
            // `binary_search`.
            const std::vector<std::string> stored = with_context(
                fmt::format("listando o store de secrets de `{}`", uid),
                [&] { return kl::secrets::list_instance_secrets(ctx.roots.secrets, uid); });
            const kl::manifest::DeployRecordStore store(ctx.roots.home);
            RecordView view = load_record(store, uid, data.warnings);
            data.record_found = view.record.has_value();
            data.species = view.species;
            std::set<std::string> marked;
            if (view.record) marked = view.record->placeholder_secrets;
            // The set merges both sources without duplicates and fixes the order of the output:
            // stored A and B with marked B and C give A, B, C.
            std::set<std::string> keys(stored.begin(), stored.end());
            keys.insert(marked.begin(), marked.end());
            for (const std::string& key : keys) {
                EnvSecretEntry entry;
                entry.key = key;
                entry.marked_placeholder = marked.count(key) > 0;
                // A key known only from the record skips the read and keeps `stored` false, which
                // leads to the warning further down.
                if (std::binary_search(stored.begin(), stored.end(), key)) {
                    auto value = with_context(fmt::format("lendo `{}` de `{}`", key, uid), [&] {
                        return kl::secrets::read_instance_secret(ctx.roots.secrets, uid, key);
                    });
                    // A listed name whose read returns nothing is treated as not stored, so
                    // `entry.value` stays unset and the table prints a dash.
                    if (value) {
                        entry.stored = true;
                        entry.placeholder = is_placeholder(*value);
                        // A placeholder is shown in clear even without `--reveal`, since it is no
                        // secret and the operator has to recognise it. A real value shows as the
                        // mask by default and in full with `--reveal`.
                        entry.masked = !args.reveal && !entry.placeholder;
                        entry.value = entry.masked ? std::string(kMask) : *value;
                    }
                }
                if (!entry.stored && entry.marked_placeholder)
                    data.warnings.push_back(fmt::format(
                        "`{0}` marcado como placeholder no deploy-record mas ausente do store (secret com "
                        "`persist: false`?) — `kestrolane env set {1} {0} <valor>`",
                        key, uid));
                // Either sign is enough: a stored value with the reserved prefix, or a mark in the
                // record. A real value whose mark was never cleared is therefore listed as well,
                // and running `env set` again clears the mark.
                if (entry.placeholder || entry.marked_placeholder) data.placeholders.push_back(key);
                // The entry is moved away here, so this has to stay the last use of it in the
                // loop.
                data.secrets.push_back(std::move(entry));
            }
            return data;
        },
        [&](const EnvShowData& data) {
            std::string text;
            if (data.secrets.empty()) {
                text = fmt::format("(nenhum secret gravado para `{}`)\n", uid);
            } else {
                // The rows below repeat the widths 32 and 36; change them together or the header
                // no longer lines up. Rows escape a text before padding it, so the width counts
                // what is really printed.
                text = fmt::format("{} {} STATUS\n", style::pad_right("KEY", 32), style::pad_right("VALUE", 36));
                for (const EnvSecretEntry& e : data.secrets) {
                    const char* status = !e.stored                                  ? "ausente do store (placeholder no record)"
                                         : (e.placeholder || e.marked_placeholder) ? "PLACEHOLDER — precisa de `env set`"
                                                                                    : "ok";
                    // The store's names and values as they were written.
                    text += fmt::format("{} {} {}\n", style::pad_right(kl::terminal_safe(e.key), 32),
                                        style::pad_right(e.value ? kl::terminal_safe(*e.value) : "-", 36), status);
                }
            }
            // One suggested command for each unresolved key. They form the tail of the answer,
            // after the warnings.
            std::string actions;
            for (const std::string& key : data.placeholders)
                actions += fmt::format("  {} kestrolane env set {} {} <valor>\n", style::cyan("ação:"), uid,
                                       kl::terminal_safe(key));
            return with_warnings(std::move(text), data.warnings, actions);
        });
}

Answer run_set(Context& ctx, const EnvSetArgs& args) {
    const std::string& uid = args.instance_uid;
    const std::string& key = args.key;
    return answer<EnvSetData>(
        ctx, args.json, "env.set",
        [&] {
            // Both names become parts of file paths, in the store and under manifests, so they are
            // checked before any path is built from them.
            check_component("instance_uid", uid);
            check_component("KEY", key);
            // Equality catches both wrong cases: a value together with the switch (true, true) and
            // neither of them (false, false).
            if (args.value.has_value() == args.from_stdin)
                throw coded(ErrorCode::ConflictingOptions, "informe exatamente um: VALUE posicional ou --from-stdin");
            EnvSetData data;
            data.instance_uid = uid;
            data.key = key;
            data.value_source = args.from_stdin ? "stdin" : "argument";
            // Standard input is read before `lock_instance`, so a slow or waiting pipe does not
            // hold up a deploy of the instance.
            const std::string value = args.from_stdin ? read_stdin_value(ctx.in) : *args.value;
            // This also catches piped input that was just a line end, because `read_stdin_value`
            // has trimmed "\n" to an empty string.
            if (value.empty())
                throw coded(ErrorCode::InvalidInput,
                            fmt::format("valor vazio para `{0}` — para remover use `kestrolane env unset {1} {0}`", key,
                                        uid));
            // A real value with this prefix could not be told from a placeholder, and `run_show`
            // would keep asking for it to be set.
            if (is_placeholder(value))
                throw coded(ErrorCode::InvalidInput,
                            fmt::format("valor começa com `{}` — reservado para placeholder, nunca aceito como valor real",
                                        kPlaceholderPrefix));
            // Taken once the input has passed its checks and before the first write. The lock, if
            // there is one, later moves into `record`, which lives until the body ends, so the
            // file and the record change under the same lock; `lock` must not be used after that
            // move.
            auto lock = lock_instance(ctx, uid);
            const auto path = kl::secrets::secret_file_path(ctx.roots.secrets, uid, key);
            data.path = path.string();
            // Only the key is ever named: the value stays out of every message.
            with_context(fmt::format("gravando `{}` no store de secrets de `{}`", key, uid),
                         [&] { kl::secrets::write_instance_secret(ctx.roots.secrets, uid, key, value); });
            const kl::manifest::DeployRecordStore store(ctx.roots.home);
            // Loaded after the lock was requested, so that, where one is held, the marks are not
            // read in the middle of a deploy.
            RecordView view = load_record(store, uid, data.warnings);
            data.record_found = view.record.has_value();
            data.species = view.species;
            kl::manifest::RunRecord record(store, std::move(lock), view.record);
            // Runs after the value has been written. If saving the record fails, the key merely
            // keeps a mark it no longer needs, and the message says that the value is stored; the
            // opposite order could drop the mark of a secret that was never written.
            data.placeholder_cleared = clear_placeholder_mark(
                record, key,
                fmt::format("valor gravado, mas falhou ao tirar a marca de placeholder do deploy-record de `{}`", uid));
            if (view.species) {
                const TemplateSecrets declared = template_secrets(ctx, *view.species);
                // Advice, not a condition: the value is already stored, so an unreadable template
                // or an undeclared key adds a warning and the command still succeeds.
                if (!declared.secrets) {
                    data.warnings.push_back(fmt::format("template `{}` não resolvível localmente — não foi possível "
                                                        "conferir se `{}` é um secret declarado ({})",
                                                        *view.species, key, declared.failure));
                } else {
                    // Has three states: true, false, and unset when the species is unknown or the
                    // template could not be read.
                    data.declared = declared.secrets->count(key) > 0;
                    if (!*data.declared) {
                        std::string names;
                        // Joins the names with ", " and no leading separator: two secrets A and B
                        // give "A, B".
                        for (const auto& [name, secret] : *declared.secrets) names += (names.empty() ? "" : ", ") + name;
                        data.warnings.push_back(fmt::format("`{}` não é um secret declarado no template `{}` (declarados: "
                                                            "{}) — o valor foi gravado, mas o deploy não vai usá-lo",
                                                            key, *view.species, names));
                    }
                }
            }
            data.redeploy_command = redeploy_command(view.species, uid);
            return data;
        },
        [&](const EnvSetData& data) {
            std::string text = fmt::format("{} `{}` gravado para `{}` ({}, 0600)\n", style::green("ok:"), key, uid, data.path);
            if (data.placeholder_cleared) text += "  marca de placeholder removida do deploy-record\n";
            std::string tail = "O container em execução NÃO recebe o valor até refazer o deploy:\n";
            // Without a species there is no complete command to print, so the text names the
            // instance instead.
            tail += data.redeploy_command
                        ? fmt::format("  {}\n", *data.redeploy_command)
                        : fmt::format("  refaça o deploy da instância `{}` (sem deploy-record: species desconhecida)\n", uid);
            return with_warnings(std::move(text), data.warnings, tail);
        });
}

Answer run_unset(Context& ctx, const EnvUnsetArgs& args) {
    const std::string& uid = args.instance_uid;
    const std::string& key = args.key;
    return answer<EnvUnsetData>(
        ctx, args.json, "env.unset",
        [&] {
            check_component("instance_uid", uid);
            check_component("KEY", key);
            // Held from before the removal until the body ends, as in `run_set`; if it cannot be
            // obtained, the stored file is untouched.
            auto lock = lock_instance(ctx, uid);
            EnvUnsetData data;
            data.instance_uid = uid;
            data.key = key;
            data.path = kl::secrets::secret_file_path(ctx.roots.secrets, uid, key).string();
            const auto removal = with_context(fmt::format("removendo `{}` do store de `{}`", key, uid), [&] {
                return kl::secrets::remove_instance_secret(ctx.roots.secrets, uid, key);
            });
            // Removing a key that is not stored is an error, so a second unset of the same key
            // fails. It is thrown before the record is loaded, and a placeholder mark for the key
            // stays in place.
            if (removal == kl::secrets::Removal::not_stored)
                throw coded(ErrorCode::InvalidInput,
                            fmt::format("`{0}` não está gravado no store de `{1}` ({2}) — nada a remover (veja "
                                        "`kestrolane env show {1}`)",
                                        key, uid, data.path));
            data.removed = true;
            const kl::manifest::DeployRecordStore store(ctx.roots.home);
            RecordView view = load_record(store, uid, data.warnings);
            data.species = view.species;
            kl::manifest::RunRecord record(store, std::move(lock), view.record);
            // Follows the removal, so if the save fails the message can state that the file is
            // already gone.
            data.placeholder_cleared = clear_placeholder_mark(
                record, key, fmt::format("arquivo removido, mas falhou ao atualizar o deploy-record de `{}`", uid));
            // `secret` points into the map held by `declared`, which is why `declared` sits
            // outside the `if`: it has to outlive the call to `next_deploy_text`.
            TemplateSecrets declared;
            const kl::playbook::v3::Secret* secret = nullptr;
            if (view.species) {
                declared = template_secrets(ctx, *view.species);
                if (declared.secrets) {
                    auto it = declared.secrets->find(key);
                    if (it != declared.secrets->end()) secret = &it->second;
                }
            }
            // `secret` is still null when no declaration was found, a case `next_deploy_text`
            // accepts.
            data.next_deploy = next_deploy_text(key, secret);
            data.redeploy_command = redeploy_command(view.species, uid);
            return data;
        },
        [&](const EnvUnsetData& data) {
            std::string text = fmt::format("{} `{}` removido de `{}` ({})\n", style::green("ok:"), key, uid, data.path);
            if (data.placeholder_cleared) text += "  marca de placeholder removida do deploy-record\n";
            // With no known species the tail is empty and the answer ends with the warnings, if
            // there are any.
            return with_warnings(std::move(text), data.warnings,
                                 data.redeploy_command ? fmt::format("Para aplicar: {}\n", *data.redeploy_command)
                                                       : std::string());
        });
}

}  // namespace env

}  // namespace kl::cli
