#include "cli/commands/adopt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "adopt/adoption_store.hpp"
#include "adopt/credential.hpp"
#include "adopt/drift.hpp"
#include "adopt/recreation.hpp"
#include "adopt/retention.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "eval/random.hpp"
#include "manifest/timestamps.hpp"
#include "output/format.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "secrets/store.hpp"
#include "templates/sources.hpp"
#include "core/json_text.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, AdoptArgs& r) {
    b.field(r.container, positional("container").with_help("Nome do container a adotar"));
    b.field(r.class_, option("class").with_help("Classe do asset (ex: `relational`, `cache`, `document`)"));
    b.field(r.species, option("species").with_help("Species do template a comparar (ex: `mysql`, `redis`)"));
    b.field(r.uid, option("uid").with_help("UID a registrar. Default: nome do container"));
    b.field(r.accept_template_defaults,
            option("accept_template_defaults")
                .conflicts("override_local")
                .with_help("Aceita o que o template propõe E que não colide (itens de drift viram alvo de "
                           "recriação/hot-fix)"));
    b.field(r.override_local,
            option("override_local")
                .conflicts("accept_template_defaults")
                .with_help("Registra como override todo ponto onde o local diverge (preserva o container como está "
                           "— nada de drift entra no plano de recriação)"));
    b.field(r.dry_run, option("dry_run").with_help("Não escreve nada — só mostra o que seria feito"));
    b.field(r.yes, option("yes").with_short('y').with_help(
                       "Pula confirmações interativas (obrigatório sem tty e em modo JSON)"));
    b.field(r.output,
            option("output")
                .with_short('o')
                .with_default("human")
                .with_help("Formato de saída: `human` (default) ou `json`")
                .with_long_help("Formato de saída: `human` (default) ou `json`.\n\nMesmo id e mesmo tipo do "
                                "`--output` global (`kl_output::OutputFormat`): um campo de outro tipo sob o id "
                                "`output` colidiria com a opção global e faria a leitura tipada falhar em tempo de "
                                "execução. Redefinir a opção localmente com o mesmo tipo é o padrão que "
                                "`DeployArgs`/`UndeployArgs` já seguem."));
    b.field(r.json, option("json").with_help(
                        "Alias de `-o json`. Os dois funcionam (via `kl_output::resolve_output_format`)"));
    b.field(r.admin_password_stdin,
            option("admin_password_stdin")
                .with_help("Lê a senha admin do stdin (modo não-interativo), quando ela não está presente no env "
                           "observado do container"));
    b.field(r.allow_unverified_credential,
            option("allow_unverified_credential")
                .with_help("Prossegue mesmo quando a species não tem verificação de credencial admin conhecida "
                           "(`creds::admin_env_keys` devolve slice vazio). Sem esta flag a adoção é recusada (exit "
                           "13): um asset adotado sem verificação nenhuma é pior que nunca adotado — a falha só "
                           "aparece no primeiro deploy que precisar da credencial, longe da causa"));
    const std::string source = "De onde ler o template da species (mesmo flag de `validate`/`deploy`)";
    b.field(r.source,
            option("source").with_default("local").with_help(source).with_long_help(
                source +
                ".\n\nDefault `local`: lê de `/opt/kestrolane/templates/<species>.yaml` (ou `--templates-dir`) e só "
                "cai pro vorn API remoto quando o arquivo local não existe (`load_template_yaml` já faz esse "
                "fallback sozinho). Antes deste flag, `adopt` chamava direto `TemplateLoadSource::Remote` sem opção "
                "nenhuma — uma adoção com template já em disco falhava com 404 sempre que a API estava fora do ar, "
                "mesmo sem precisar dela."));
    b.field(r.channel, option("channel").with_default("stable").with_help(
                           "Canal de release a pedir no fetch remoto (`--source remote` e o fallback remoto de "
                           "`--source local`). Mesmo default do resto do CLI: `stable`"));
    b.field(r.offline, option("offline").with_help(
                           "Não toca a rede: pula a revalidação do template contra o catálogo e usa a cópia local "
                           "como está. O envelope marca `template_freshness: unverified-offline`. Espelha `deploy "
                           "--offline` / `validate --offline`"));
}

KL_CLI_ARGS(AdoptArgs);

namespace adopt {

void define(argparse::Command& cmd) {
    define_args<AdoptArgs>(cmd);
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane adopt mysql --class relational --species mysql --dry-run kestrolane "
                                   "adopt mysql --class relational --species mysql --accept-template-defaults --yes "
                                   "kestrolane adopt mysql --class relational --species mysql --override-local -o json "
                                   "--yes",
                                   true);
}

namespace {

namespace v3 = playbook::v3;
namespace ka = ::kl::adopt;
using ka::AdoptDriftItem;
using ka::AdoptDimension;

// An adoption that ends with its own exit status (and its own JSON error
// object in machine mode) rather than as a command error.
struct AdoptExit {
    int status;
    std::string message;
};

[[noreturn]] void exit_with(int status, std::string message) { throw AdoptExit{status, std::move(message)}; }

// The exit's own JSON error object (indented, texts that are not UTF-8
// with their bad bytes replaced), or its error line on stderr.
Answer report_exit(bool machine, const AdoptExit& exit) {
    if (machine) {
        nlohmann::ordered_json doc;
        doc["adopted"] = false;
        doc["error"] = {{"exit_code", exit.status}, {"message", exit.message}};
        doc["success"] = false;
        return Answer::json(doc, exit.status);
    }
    Answer a = Answer::shown(exit.status);
    a.on_stderr("Error: " + terminal_safe_lines(exit.message) + "\n");
    return a;
}

// The first element of the inspect `inspect` runs; none when Docker has no
// such object. Exits 12 when Docker cannot be asked, refuses or answers what
// cannot be read: "falha ao invocar docker" only for a docker that could not
// be started; a docker that ran and refused (the daemon down) is quoted.
std::optional<nlohmann::json> inspect_object(const std::function<docker::TakeoverRun()>& inspect) {
    docker::TakeoverRun run;
    try {
        run = inspect();
    } catch (const Error& e) {
        if (docker::is_no_answer(e)) exit_with(12, "docker inacessível: " + chain_text(e));
        exit_with(12, "docker inacessível: falha ao invocar docker: " + chain_text(e));
    }
    if (!run.success()) {
        const std::string err = utf8_lossy(run.err);
        std::string lower = err;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const char* marker : {"no such object", "no such container", "no such image"})
            if (lower.find(marker) != std::string::npos) return std::nullopt;
        exit_with(12, "docker inacessível: " + err);
    }
    nlohmann::json doc;
    try {
        doc = kl::parse_json(run.out);
    } catch (const Error& e) {
        // The parser's own words, which never quote the document: it holds
        // the container's environment, secrets included.
        exit_with(12, "docker inacessível: docker inspect devolveu JSON inválido: " + e.message());
    }
    if (!doc.is_array() || doc.empty()) return std::nullopt;
    return doc.front();
}

// "scheme://user:password@host...": a value that carries a password even
// under an innocent name (DATABASE_URL).
bool holds_url_password(const std::string& value) {
    for (std::size_t scheme = value.find("://"); scheme != std::string::npos; scheme = value.find("://", scheme + 3)) {
        const std::size_t from = scheme + 3;
        const std::size_t end = value.find_first_of("/?# ", from);
        const std::string_view authority =
            std::string_view(value).substr(from, end == std::string::npos ? std::string::npos : end - from);
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) return true;
    }
    return false;
}

std::string masked_item_value(const AdoptDriftItem& item, const std::optional<std::string>& value,
                              const std::string& species) {
    if (!value || item.dimension != AdoptDimension::Env) return ka::debug_optional(value);
    return ka::debug_optional(shown_env_value(item.anchor, *value, species));
}

// What Docker answered about the container (its image, environment and
// the drift from it) is shown escaped.
std::string human_report(const AdoptArgs& args, const std::string& uid, const ka::ObservedSpec& observed,
                         const std::vector<AdoptDriftItem>& items, const std::optional<std::string>& script) {
    std::string out = fmt::format("Container : {}\nUID       : {}\nImagem    : {}:{}\n", terminal_safe(args.container),
                                  terminal_safe(uid), terminal_safe(observed.image_repo),
                                  terminal_safe(observed.image_tag));
    if (!observed.env.empty()) {
        out += "Env observada:\n";
        for (const auto& [key, value] : observed.env)
            out += fmt::format("  {} = {}\n", terminal_safe(key),
                               terminal_safe(shown_env_value(key, value, args.species)));
    }
    if (items.empty()) {
        out += "Drift     : nenhum — container bate com o template.\n";
    } else {
        out += fmt::format("Drift     : {} item(ns)\n", items.size());
        for (const AdoptDriftItem& item : items)
            out += fmt::format("  [{}/{}] {} — local={} template={}\n", ka::dimension_name(item.dimension),
                               item.code, terminal_safe(item.anchor),
                               terminal_safe(masked_item_value(item, item.local, args.species)),
                               terminal_safe(masked_item_value(item, item.template_value, args.species)));
    }
    if (args.dry_run) {
        out += "\n(dry-run — nada foi escrito)\n";
    } else {
        out += "\nAdotado com sucesso.\n";
        if (script)
            out += fmt::format("\nPlano de recriação (revise antes de rodar):\n{}\n", terminal_safe_lines(*script));
    }
    return out;
}

nlohmann::json machine_report(const AdoptArgs& args, const std::string& uid, const std::string& freshness,
                              const ka::ObservedSpec& observed, const std::vector<AdoptDriftItem>& items,
                              const std::vector<ka::AdoptWarning>& warnings, const ka::RecreationPlan* plan,
                              const std::optional<std::string>& script) {
    nlohmann::json doc;
    doc["adopted"] = !args.dry_run;
    doc["dry_run"] = args.dry_run;
    doc["container"] = args.container;
    doc["uid"] = uid;
    doc["class"] = args.class_;
    doc["species"] = args.species;
    doc["template_freshness"] = freshness;
    doc["image"] = observed.image_repo + ":" + observed.image_tag;
    nlohmann::json env_keys = nlohmann::json::array(), secret_keys = nlohmann::json::array();
    for (const auto& [key, value] : observed.env) {
        env_keys.push_back(key);
        if (ka::is_secret_like_env_key(key, args.species)) secret_keys.push_back(key);
    }
    doc["env_keys"] = std::move(env_keys);
    doc["secret_keys"] = std::move(secret_keys);
    doc["drift"] = ka::drift_items_to_json(items);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& w : warnings) list.push_back({{"code", w.code}, {"detail", w.detail}});
    doc["warnings"] = std::move(list);
    doc["success"] = true;
    if (plan) {
        doc["needs_recreate"] = plan->needs_recreate;
        if (script) doc["recreation_plan"] = *script;
    }
    return doc;
}

// One line of stdin without its trailing line breaks.
std::string password_from_stdin(Input& in) {
    std::string line;
    try {
        line = in.line();
        // A line is read as text.
        if (!is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
    } catch (Error& e) {
        throw std::move(e).context("falha ao ler a senha admin do stdin");
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) throw Error("senha lida do stdin está vazia");
    return line;
}

struct Credential {
    std::string secret_name;
    std::string password;
};

// Finds, proves and returns the admin password; none for a species without
// a known check adopted with --allow-unverified-credential.
std::optional<Credential> prove_admin_credential(docker::Runtime& docker, Input& in, const AdoptArgs& args,
                                                 const ka::ObservedSpec& observed, const v3::TemplateV3& tpl) {
    const auto& keys = ka::admin_password_env_keys(args.species);
    if (keys.empty()) {
        if (args.allow_unverified_credential) return std::nullopt;
        exit_with(13, fmt::format("species '{}' não tem verificação de credencial admin conhecida; use "
                                  "--allow-unverified-credential para prosseguir mesmo assim",
                                  args.species));
    }
    Credential credential;
    for (const std::string& key : keys)
        if (auto it = observed.env.find(key); it != observed.env.end()) {
            credential = {key, it->second};
            break;
        }
    if (credential.secret_name.empty()) {
        try {
            if (!args.admin_password_stdin)
                throw Error(fmt::format("nenhuma env dentre [{}] presente no container; use --admin-password-stdin "
                                        "para fornecer a senha",
                                        fmt::join(keys, ", ")));
            credential = {keys.front(), password_from_stdin(in)};
        } catch (const Error& e) {
            exit_with(13, "credencial admin indisponível: " + chain_text(e));
        }
    }
    const std::string user = ka::admin_user(args.species, [&](const std::string& key) -> const std::string* {
        auto it = observed.env.find(key);
        return it == observed.env.end() ? nullptr : &it->second;
    });
    try {
        if (ka::run_admin_probe(docker, args.container, args.species, user, credential.password) ==
            ka::ProbeVerdict::refused)
            exit_with(13, "credencial admin rejeitada pelo container");
        // A database that lets anyone in (trust authentication, no password
        // set) accepts any password: the first answer proved nothing.
        if (ka::run_admin_probe(docker, args.container, args.species, user,
                                   eval::random_text(eval::kAlnumAlphabet, 32)) == ka::ProbeVerdict::accepted)
            throw Error(fmt::format("'{}' aceitou também uma senha aleatória: a credencial admin não é verificável",
                                    args.container));
    } catch (const Error& e) {
        exit_with(13, "falha ao verificar credencial admin: " + chain_text(e));
    }
    if (auto exported = ka::exported_admin_secret(tpl)) credential.secret_name = *exported;
    return credential;
}

// A warning for stderr goes on `notes`, kept however the run ends.
Answer run_adopt(Context& ctx, const AdoptArgs& args, bool machine, std::string& notes) {
    const bool stdin_terminal = ::isatty(STDIN_FILENO) == 1;
    const std::string uid = args.uid.value_or(args.container);
    try {
        manifest::validate_uid(uid);
    } catch (const Error& e) {
        exit_with(1, "uid inválido: " + e.message());
    }
    // Only a container is adopted: an image of that name is not one.
    auto inspect = inspect_object([&] { return ctx.docker->takeover_inspect(args.container); });
    if (!inspect) exit_with(10, fmt::format("container '{}' não encontrado", args.container));
    std::vector<std::string> image_env;
    if (const std::string image = ka::config_image(*inspect); !image.empty()) {
        try {
            // The image's own defaults, never a container that happens to
            // carry the image's name.
            if (auto image_doc = inspect_object([&] { return ctx.docker->takeover_image_inspect(image); }))
                image_env = ka::config_env(*image_doc);
        } catch (const AdoptExit&) {
            // The image's environment only hides unchanged defaults.
        }
    }
    const ka::ObservedSpec observed = ka::synthesize_spec_from_inspect(*inspect, image_env);

    try {
        if (manifest::AdoptionRecord::load(ctx.roots.adopted, uid))
            exit_with(11, fmt::format("uid '{}' já foi adotado", uid));
    } catch (const Error& e) {
        exit_with(1, "falha ao ler registro de adoção existente: " + chain_text(e));
    }

    kl::templates::LoadedTemplate loaded;
    try {
        loaded = kl::templates::load_template_with_failover(
            kl::templates::source_setup(ctx.roots), args.source, args.species, std::nullopt,
            args.channel == TemplateChannel::all, args.offline);
    } catch (const Error& e) {
        exit_with(1, fmt::format("falha ao carregar template para species '{}': {}", args.species, chain_text(e)));
    }
    v3::TemplateV3 tpl;
    try {
        tpl = v3::read_template_text(loaded.text);
    } catch (const Error& e) {
        exit_with(1, fmt::format("template '{}' inválido: {}", args.species, chain_text(e)));
    }
    if (loaded.freshness.kind == kl::templates::TemplateFreshness::Kind::unverified_offline && !machine)
        notes += fmt::format("warn: template `{}` NÃO foi conferido com o catálogo ({}); drift calculado "
                             "contra a cópia local em {} — freshness=unverified-offline\n",
                             terminal_safe(args.species), terminal_safe(loaded.freshness.reason),
                             terminal_safe(loaded.freshness.path));

    const auto items = ka::analyze_adoption_drift(observed, tpl);
    const auto warnings = ka::adopt_warnings(observed, args.species);
    const std::string freshness(loaded.freshness.text());
    if (args.dry_run) {
        if (machine) return Answer::json(machine_report(args, uid, freshness, observed, items, warnings, nullptr, std::nullopt));
        return Answer::text(human_report(args, uid, observed, items, std::nullopt));
    }

    manifest::Overrides overrides;
    std::vector<AdoptDriftItem> accepted;
    if (!items.empty()) {
        const std::string what = "itens de divergência (use --accept-template-defaults ou --override-local)";
        if (args.accept_template_defaults) {
            for (const AdoptDriftItem& item : items) {
                if (ka::is_template_default_code(item.code)) accepted.push_back(item);
                else ka::record_override(overrides, item, args.species, tpl);
            }
        } else if (args.override_local || args.yes || (!machine && stdin_terminal)) {
            for (const AdoptDriftItem& item : items) ka::record_override(overrides, item, args.species, tpl);
        } else if (machine) {
            throw Error(fmt::format("modo JSON exige --yes para {} (prompt interativo corromperia o envelope)", what));
        } else {
            throw Error(fmt::format("sem tty exige --yes para {} (não há como prompt interativo)", what));
        }
    }

    if (auto credential = prove_admin_credential(*ctx.docker, ctx.in, args, observed, tpl)) {
        with_context(fmt::format("falha ao gravar credencial admin de '{}'", uid), [&] {
            secrets::write_instance_secret(ctx.roots.secrets, uid, credential->secret_name, credential->password);
        });
    }

    manifest::AdoptionRecord record;
    record.uid = uid;
    record.container = args.container;
    record.class_ = args.class_;
    record.species = args.species;
    record.version = observed.image_tag;
    record.network = observed.networks.empty() ? std::string() : observed.networks.front();
    record.adopted_at = manifest::record_timestamp(ctx.clock());
    record.overrides = std::move(overrides);
    with_context(fmt::format("falha ao gravar registro de adoção de '{}'", uid),
                 [&] { ka::write_adoption_record(ctx.roots.adopted, record); });

    const ka::RecreationPlan plan = ka::build_recreation_plan(accepted, observed);
    const auto script = ka::render_recreation_script(plan, args.container);
    if (machine) return Answer::json(machine_report(args, uid, freshness, observed, items, warnings, &plan, script));
    return Answer::text(human_report(args, uid, observed, items, script));
}

}  // namespace

std::string shown_env_value(const std::string& key, const std::string& value, const std::string& species) {
    if (ka::is_secret_like_env_key(key, species) || holds_url_password(value)) return "***";
    std::vector<std::size_t> starts;  // where each character begins
    for (std::size_t pos = 0; pos < value.size(); pos += decode_utf8_char(value, pos).length) starts.push_back(pos);
    if (starts.size() <= 8) return "***";
    return value.substr(0, starts[3]) + "…" + value.substr(starts[starts.size() - 3]);
}

Answer run(Context& ctx, const AdoptArgs& args) {
    const bool machine =
        output::resolve_output_format(args.json, args.output, "adopt") == output::OutputFormat::json;
    std::string notes;
    Answer answer;
    try {
        answer = run_adopt(ctx, args, machine, notes);
    } catch (const AdoptExit& exit) {
        answer = report_exit(machine, exit);
    } catch (const Error& e) {
        if (notes.empty()) throw;
        answer = Answer::failed_after("", "", e);
    }
    // The warning comes first, whatever follows it.
    if (!notes.empty()) answer.err.insert(answer.err.begin(), Answer::Aside{std::move(notes), 0});
    return answer;
}

}  // namespace adopt

}  // namespace kl::cli
