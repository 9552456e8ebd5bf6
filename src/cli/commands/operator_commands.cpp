#include "cli/commands/operator_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "output/style.hpp"
#include "records/reader.hpp"
#include "slots/coded_error.hpp"
#include "slots/listing.hpp"
#include "slots/slots.hpp"
#include "core/json_text.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, commands::ListArgs& r) {
    b.field(r.instance, option("instance").with_help("instance_uid (ou uid de asset adotado)"));
    b.field(r.templates_dir, option("templates_dir").with_help(
                                 "Diretório de templates locais — só para instância sem snapshot (teste)"));
}

template <class B>
void fields(B& b, RunArgs& r) {
    b.field(r.instance, option("instance"));
    b.field(r.slug, positional("slug").with_help("Slug do comando"));
    b.field(r.values, option("values").with_help("JSON com os valores: `-` lê do stdin; senão, caminho de arquivo"));
    b.field(r.confirm, option("confirm").with_help("Confirma comando marcado como perigoso"));
    b.field(r.templates_dir, option("templates_dir"));
}

KL_CLI_ARGS(commands::ListArgs);
KL_CLI_ARGS(RunArgs);

namespace operator_commands {

void define(argparse::Command& cmd) {
    cmd.long_about = cmd.about +
                     ".\n\nOs valores vão por stdin em JSON, nunca pela linha de comando — o argv aparece no `ps` do "
                     "host.\n\nExamples: kestrolane commands list --instance mysql-001 -o json echo "
                     "'{\"username\":\"app\",\"password\":\"troque-me\",\"access\":\"leitura\"}' | \\ kestrolane "
                     "commands run --instance mysql-001 user-add --values - -o json";
}


namespace {

constinit kl::log::Logger log{"kestrolane::cli::commands::comandos"};

using Details = std::vector<std::pair<std::string, std::string>>;

// A refusal of `commands list` or `commands run`: human text goes to stderr
// (the details in their order), the machine formats get the error
// envelope; the run ends with status 2. A coded refusal carries "codigo" and
// its pairs in the error object's details.
Answer print_slot_error(Context& ctx, const std::string& command, output::OutputError error, const Details& details) {
    if (ctx.format == output::OutputFormat::human) {
        // The messages carry what was typed or read (uid, slug, values):
        // shown with their control characters escaped.
        std::string text = style::red("✗") + " " + terminal_safe(error.message) + "\n";
        for (const auto& [k, v] : details) text += "  " + terminal_safe(k) + ": " + terminal_safe(v) + "\n";
        Answer refusal = Answer::shown(2);
        refusal.on_stderr(std::move(text));
        return refusal;
    }
    Answer refusal = Answer::failure(command, std::move(error), nullptr);
    refusal.status = 2;
    return refusal;
}

Answer print_load_error(Context& ctx, const std::string& command, output::ErrorCode code, const Error& e) {
    return print_slot_error(ctx, command, output::OutputError::make(code, kl::chain_text(e)), {});
}

Answer print_refusal(Context& ctx, const std::string& command, const slots::SlotError& e) {
    Details fields;
    for (const auto& f : e.detalhes) fields.emplace_back("campo." + f.field, f.message);
    Details shown{{"codigo", e.codigo}};
    shown.insert(shown.end(), fields.begin(), fields.end());
    return print_slot_error(ctx, command, slots::coded_error_details(e.codigo, e.mensagem, fields), shown);
}

// The values object: empty without `--values`, else the JSON object read
// from `in` ("-") or from the named file. Throws kl::Error.
nlohmann::json read_values(const std::optional<std::string>& source, Input& in) {
    if (!source) return nlohmann::json::object();
    // The values are read as text: bytes that are not UTF-8 fail the
    // reading, before any JSON is looked for.
    std::string text;
    if (*source == "-") {
        try {
            text = in.all(kl::max_json_text_bytes);
            // Past the bound the parser names the size, whatever the bytes.
            if (text.size() <= kl::max_json_text_bytes && !kl::is_valid_utf8(text))
                throw Error("stream did not contain valid UTF-8");
        } catch (Error& e) {
            throw std::move(e).context("lendo valores do stdin");
        }
    } else {
        try {
            text = kl::read_utf8_file(*source, kl::max_json_text_bytes);
        } catch (Error& e) {
            throw std::move(e).context(fmt::format("lendo valores de {}", *source));
        }
    }
    // White space of any script counts as blank, as an operator sees it.
    if (text.size() <= kl::max_json_text_bytes && kl::trim_unicode_whitespace(text).empty())
        return nlohmann::json::object();
    const char* const not_object = "valores não são um objeto JSON {\"param\": valor}";
    // The JSON parser would pass over a byte order mark; JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF"))
        throw Error("a byte order mark at line 1 column 1, where a JSON value begins").context(not_object);
    // Text that is no JSON is named in the record reader's words, as every
    // other JSON text the program reads ("trailing characters at line 1
    // column 9"); the limits are named first, as the parser below names them.
    if (!kl::json_limits_problem(text)) {
        const records::EventStream syntax = records::load_json_events(text);
        if (syntax.failed) throw Error(syntax.failure).context(not_object);
    }
    // Bounded in size and depth: a value nested thousands of levels deep is
    // refused here, before validation copies it.
    nlohmann::json values;
    try {
        values = kl::parse_json(text);
    } catch (Error& e) {
        throw std::move(e).context(not_object);
    }
    // JSON that is no object has nothing under the refusal.
    if (!values.is_object()) throw Error(not_object);
    return values;
}

records::YamlValue run_data(const std::string& uid, const std::string& slug, const std::string& fonte,
                            const slots::SlotOutput& o) {
    using records::YamlValue;
    YamlValue m = YamlValue::mapping();
    m.append_entry("instance", uid);
    m.append_entry("slug", slug);
    m.append_entry("fonte", fonte);
    m.append_entry("sucesso", o.sucesso);
    m.append_entry("exit_code", o.exit_code ? YamlValue(*o.exit_code) : YamlValue());
    m.append_entry("modo", o.modo);
    if (!o.saida.empty()) m.append_entry("saida", o.saida);
    if (!o.tabela.empty()) {
        YamlValue rows = YamlValue::sequence();
        for (const auto& row : o.tabela) {
            YamlValue cells = YamlValue::sequence();
            for (const auto& c : row) cells.push_back(c);
            rows.push_back(std::move(cells));
        }
        m.append_entry("tabela", std::move(rows));
    }
    if (!o.colunas.empty()) {
        YamlValue cols = YamlValue::sequence();
        for (const auto& c : o.colunas) cols.push_back(c);
        m.append_entry("colunas", std::move(cols));
    }
    if (!o.erro.empty()) m.append_entry("erro", o.erro);
    if (o.truncado) m.append_entry("truncado", true);
    if (o.prazo_excedido) m.append_entry("prazo_excedido", true);
    if (o.arquivo) m.append_entry("arquivo", *o.arquivo);
    return m;
}

}  // namespace

Answer run_list(Context& ctx, const commands::ListArgs& args) {
    slots::LoadedSlots loaded;
    try {
        loaded = slots::load_instance_slots(ctx.roots, args.instance, args.templates_dir);
    } catch (const Error& e) {
        return print_load_error(ctx, "commands list", output::ErrorCode::ManifestNotFound, e);
    }
    auto entries = slots::list_slots(loaded);
    auto data = slots::slot_list_data(loaded, entries);
    return Answer::payload("commands list", std::move(data),
                           [loaded = std::move(loaded), entries = std::move(entries)] {
                               return slots::slot_list_human(loaded, entries);
                           });
}

Answer run_run(Context& ctx, const RunArgs& args) {
    const std::string command = "commands run";
    nlohmann::json values;
    try {
        values = read_values(args.values, ctx.in);
    } catch (const Error& e) {
        return print_load_error(ctx, command, output::ErrorCode::InvalidInput, e);
    }
    slots::LoadedSlots loaded;
    try {
        loaded = slots::load_instance_slots(ctx.roots, args.instance, args.templates_dir);
    } catch (const Error& e) {
        return print_load_error(ctx, command, output::ErrorCode::ManifestNotFound, e);
    }
    // The log line escapes the typed instance and slug itself.
    log->info("commands run instance={} slug={} fonte={}", args.instance, args.slug, loaded.fonte);

    slots::SlotOutput out;
    try {
        const slots::RunEnv env{.docker = *ctx.docker, .roots = ctx.roots, .now = ctx.clock()};
        out = slots::run_slot(env, loaded, args.slug, values, args.confirm);
    } catch (const slots::SlotFailure& f) {
        return print_refusal(ctx, command, f.error());
    }

    const int status = out.sucesso ? 0 : 1;
    if (ctx.format != output::OutputFormat::human) {
        Answer answer = Answer::payload(command, run_data(args.instance, args.slug, loaded.fonte, out), nullptr);
        answer.status = status;
        return answer;
    }
    std::string text = out.sucesso ? style::green("✓") + " " + terminal_safe(args.slug) + "\n"
                                   : style::red("✗") + " " + terminal_safe(args.slug) + " (exit " +
                                         (out.exit_code ? fmt::format("Some({})", *out.exit_code) : "None") + ")\n";
    // What the container printed (or the template's message), line by line.
    if (!out.saida.empty()) text += terminal_safe_lines(out.saida) + "\n";
    for (const auto& row : out.tabela) {
        std::vector<std::string> cells;
        for (const auto& cell : row) cells.push_back(terminal_safe(cell));
        text += fmt::format("{}\n", fmt::join(cells, "\t"));
    }
    Answer answer = Answer::text(std::move(text), status);
    if (!out.erro.empty()) answer.on_stderr(terminal_safe_lines(out.erro) + "\n", std::string::npos);
    return answer;
}

}  // namespace operator_commands

}  // namespace kl::cli
