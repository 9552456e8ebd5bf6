/*
 * Runs the static checks of a protocol document against one template and turns each hit into a
 * warning. The template arrives twice: as a YAML value, which the structural checks walk, and as
 * raw text, which the text pattern and the stub test search. run_protocol_checks derives the
 * lower-cased slug and the image reference once, stores them in an Evaluation that refers to the
 * result vector, and calls run for each check in document order. There the signal's tipo picks a
 * handler, which appends through push_protocol_finding. A check whose signal is missing or not
 * handled here adds nothing and does not stop the others.
 */
#include "playbook/v3/validator/protocol.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/error.hpp"
#include "eval/text.hpp"
#include "records/record.hpp"

namespace kl::validator {

KL_DEFINE_RECORD(ProtocolSignal, "Sinal",
    KL_FIELD("tipo", tipo),
    KL_FIELD("padrao", padrao),
    KL_FIELD("requer_stub", requer_stub).with_default());

KL_DEFINE_RECORD(ProtocolCheck, "Check",
    KL_FIELD("id", id),
    KL_FIELD("titulo", titulo),
    KL_FIELD("estagio", estagio),
    KL_FIELD("veredito", veredito),
    KL_FIELD("correcao", correcao),
    KL_FIELD("sinal", sinal));

KL_DEFINE_RECORD(ProtocolPolicy, "Policy",
    KL_FIELD("bloqueia_publicacao", bloqueia_publicacao).with_default());

KL_DEFINE_RECORD(Protocol, "Protocol",
    KL_FIELD("versao", versao),
    KL_FIELD("checks", checks).with_default(),
    KL_FIELD("policy", policy).with_default());

namespace {

using records::YamlValue;

// One marker is enough for is_stub. The search is an exact, case-sensitive substring test, so
// generated stubs have to carry one of these spellings unchanged.
constexpr std::string_view kStubMarkers[] = {"AUTO-GENERATED v3 stub", "needs review"};

// The value under `key` of a mapping, through tags; nothing for anything else.
const YamlValue* lookup(const YamlValue* node, std::string_view key) {
    // Accepting null lets lookups be nested: lookup(lookup(&tpl, "runtime"), "command") yields
    // null when either step is missing or is not a mapping.
    if (!node) return nullptr;
    const YamlValue& m = node->untagged();
    if (!m.is_mapping()) return nullptr;
    const YamlValue* v = m.find(key);
    // The result is already free of its tag, so callers can test its kind directly. It points into
    // the template and lives only as long as that does.
    return v ? &v->untagged() : nullptr;
}

// Null covers both a missing key and a value that is not text, so callers cannot tell the two
// apart.
const std::string* text_at(const YamlValue* node, std::string_view key) {
    const YamlValue* v = lookup(node, key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// `image` as text, or the base of an image mapping with the tag of its
// default variant; empty for anything else.
std::string protocol_image_ref(const YamlValue& tpl) {
    const YamlValue* image = lookup(&tpl, "image");
    if (!image) return {};
    if (image->is_string()) return image->as_string();
    const std::string* base = text_at(image, "base");
    if (!base) return {};
    const YamlValue* variants = lookup(image, "variants");
    if (!variants || !variants->is_sequence()) return *base;
    for (const auto& item : variants->items()) {
        const YamlValue* is_default = lookup(&item, "default");
        // Only a boolean true marks the default variant; other variants are passed over.
        if (!is_default || !is_default->is_bool() || !is_default->as_bool()) continue;
        const std::string* tag = text_at(&item, "tag");
        // The first default variant decides, even without a text tag. Base "redis" with default
        // tag "7" gives "redis:7"; without a tag it gives "redis".
        return tag ? fmt::format("{}:{}", *base, *tag) : *base;
    }
    return *base;
}

// The text elements of a command given as a sequence; a command written as
// one text is not a list of words and is left out.
std::optional<std::vector<std::string>> command_list(const YamlValue* command) {
    if (!command || !command->is_sequence()) return std::nullopt;
    std::vector<std::string> words;
    // Elements that are not text are dropped, not converted, so they do not count towards the two
    // words command_named_after_slug asks for.
    for (const auto& item : command->items())
        if (item.untagged().is_string()) words.push_back(item.untagged().as_string());
    return words;
}

// Every text in `node`: sequence elements and mapping values, depth first.
// Keys are not texts of the template's meaning, and a tagged node is someone
// else's notation.
void gather_texts(const YamlValue& node, std::vector<const std::string*>& out) {
    if (node.is_string()) {
        // Pointers into the template are collected, not copies, so the template must outlive the
        // list.
        out.push_back(&node.as_string());
    } else if (node.is_sequence()) {
        for (const auto& item : node.items()) gather_texts(item, out);
    } else if (node.is_mapping()) {
        for (std::size_t i = 0; i < node.size(); ++i) gather_texts(node.value_at(i), out);
    }
}

bool is_stub(std::string_view text) {
    for (auto marker : kStubMarkers)
        if (text.find(marker) != std::string_view::npos) return true;
    return false;
}

std::string collapsed(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        // Trailing blanks leave an empty run here, which is skipped so that no space ends the
        // result: " a \n b " becomes "a b".
        if (i > start) {
            if (!out.empty()) out += ' ';
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// State shared by the handlers during one call of run_protocol_checks. It refers to the template,
// the text and the result vector without owning them, so it must not outlive them. An empty slug
// or image means the template gives none.
struct Evaluation {
    const YamlValue& tpl;
    std::string_view text;
    std::string slug;
    std::string image;
    std::vector<ValidationFinding>& out;

    // Requires check.sinal to be set, which run has tested. Gives at most one finding however
    // often the pattern matches.
    void regex_signal(const ProtocolCheck& check, std::string_view subject, std::string path,
                      std::optional<std::string> detail) {
        const auto& pattern = check.sinal->padrao;
        if (!pattern) return;
        // Quiet keeps RE2 from logging a pattern that fails to compile; the ok() test below
        // handles that case.
        RE2 re(*pattern, RE2::Quiet);
        if (!re.ok()) return;  // a broken pattern detects nothing
        // PartialMatch looks anywhere in the subject, so a pattern meant for the whole image
        // reference must bring its own anchors.
        if (RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), re))
            out.push_back(push_protocol_finding(check, std::move(path), detail));
    }

    void needs_without_hook(const ProtocolCheck& check) {
        const YamlValue* needs = lookup(&tpl, "needs");
        if (!needs || !needs->is_mapping()) return;
        for (std::size_t i = 0; i < needs->size(); ++i) {
            const YamlValue& key = needs->key_at(i).untagged();
            const YamlValue* value = &needs->value_at(i);
            const YamlValue* per_instance = lookup(value, "per_instance");
            // The presence of on_provision is what counts; its content is not examined. A need
            // that is not a mapping has no per_instance and is therefore reported.
            if (per_instance && lookup(per_instance, "on_provision")) continue;
            const std::string name = key.is_string() ? key.as_string() : "?";
            out.push_back(push_protocol_finding(check, "needs." + name,
                                                fmt::format("needs.{} sem per_instance.on_provision", name)));
        }
    }

    void command_named_after_slug(const ProtocolCheck& check) {
        if (slug.empty()) return;
        // With requer_stub set, the check is confined to templates that still carry a stub marker,
        // so a finished template may use such a command.
        if (check.sinal->requer_stub && !is_stub(text)) return;
        std::vector<std::vector<std::string>> lists;
        auto gather = [&](const YamlValue* command) {
            if (auto words = command_list(command)) lists.push_back(std::move(*words));
        };
        gather(lookup(lookup(&tpl, "runtime"), "command"));
        if (const YamlValue* components = lookup(&tpl, "components"); components && components->is_sequence()) {
            for (const auto& component : components->items()) {
                // A component may give its command directly or under its own runtime. Both are
                // gathered, and null results are dropped by command_list.
                gather(lookup(&component, "command"));
                gather(lookup(lookup(&component, "runtime"), "command"));
            }
        }
        for (const auto& words : lists) {
            // The slug was lower-cased beforehand, so only the first word needs it here. For slug
            // "shop", ["Shop", "worker"] is reported as "command: Shop worker", while ["shop"]
            // alone is not.
            if (words.size() < 2 || eval::to_lower(words.front()) != slug) continue;
            out.push_back(push_protocol_finding(check, "runtime.command",
                                                fmt::format("command: {}", fmt::join(words, " "))));
        }
    }

    void password_in_url(const ProtocolCheck& check) {
        const YamlValue* secrets = lookup(&tpl, "secrets");
        if (!secrets || !secrets->is_mapping()) return;
        std::vector<std::string> passwords;
        for (std::size_t i = 0; i < secrets->size(); ++i) {
            const YamlValue& key = secrets->key_at(i).untagged();
            const std::string* kind = text_at(&secrets->value_at(i), "kind");
            // Only secrets whose kind is exactly "password" are collected, by the name that
            // templates use after "secrets.".
            if (key.is_string() && kind && *kind == "password") passwords.push_back(key.as_string());
        }
        if (passwords.empty()) return;
        std::vector<const std::string*> texts;
        // lookup has already removed a tag on runtime itself, so gather_texts leaves out only
        // tagged nodes further down.
        if (const YamlValue* runtime = lookup(&tpl, "runtime")) gather_texts(*runtime, texts);
        for (const std::string* t : texts) {
            if (t->find("://") == std::string::npos) continue;
            // Each pair of text and password name is judged separately: one URL naming two
            // passwords gives two findings, and one password in two URLs gives two findings with
            // the same path.
            for (const auto& name : passwords)
                if (t->find("secrets." + name) != std::string::npos)
                    out.push_back(push_protocol_finding(check, "secrets." + name,
                                                        fmt::format("secrets.{} interpolado em URL de conexão", name)));
        }
    }

    void run(const ProtocolCheck& check) {
        // The handlers dereference check.sinal without testing it, so this guard must come before
        // the dispatch.
        if (check.estagio != "static" || !check.sinal || !check.sinal->tipo) return;
        const std::string& tipo = *check.sinal->tipo;
        if (tipo == "image_regex") {
            // Without an image the check is skipped; otherwise a pattern that matches empty text
            // would report a template that names no image.
            if (!image.empty()) regex_signal(check, image, "image", "image: " + image);
        } else if (tipo == "texto_regex") {
            // A match in the raw text is not tied to a part of the template, so the path stays
            // empty.
            regex_signal(check, text, "", std::nullopt);
        } else if (tipo == "needs_sem_hook") {
            needs_without_hook(check);
        } else if (tipo == "comando_slug_papel") {
            command_named_after_slug(check);
        } else if (tipo == "secret_password_em_url") {
            password_in_url(check);
        }
        // Other signals need the image, a test run or the command slots,
        // which this program does not evaluate.
    }
};

}  // namespace

Protocol read_protocol(std::string_view yaml_text) { return records::read_yaml<Protocol>(yaml_text); }

ValidationFinding push_protocol_finding(const ProtocolCheck& check, std::string path,
                                        const std::optional<std::string>& detail) {
    ValidationFinding f;
    f.rule_id = check.id;
    // The verdict survives only in this prefix, as in "[protocolo/erro] title — detail", because
    // the severity is fixed below.
    f.message = fmt::format("[protocolo/{}] {}", check.veredito, check.titulo);
    if (detail) f.message += fmt::format(" — {}", *detail);
    f.path = std::move(path);
    // The correction may span several lines in the document; it is folded into one.
    if (check.correcao) f.suggested_fix = collapsed(*check.correcao);
    f.severity = Severity::warn;
    return f;
}

std::vector<ValidationFinding> run_protocol_checks(const Protocol& protocol, const YamlValue& tpl,
                                                   std::string_view text) {
    std::vector<ValidationFinding> out;
    const std::string* slug = text_at(lookup(&tpl, "identity"), "slug");
    // The initializers follow the member order of Evaluation. The slug is lower-cased here once,
    // to match the lower-cased command word.
    Evaluation evaluation{tpl, text, slug ? eval::to_lower(*slug) : std::string(), protocol_image_ref(tpl), out};
    for (const auto& check : protocol.checks) evaluation.run(check);
    return out;
}

std::vector<ValidationFinding> run_protocol_checks(const YamlValue& tpl, std::string_view text) {
    Protocol protocol;
    try {
        protocol = read_protocol(embedded_protocol_text());
    } catch (const kl::Error&) {
        return {};  // a protocol that does not read checks nothing
    }
    // Running the checks outside the try block means that only errors from reading the document
    // are swallowed.
    return run_protocol_checks(protocol, tpl, text);
}

}  // namespace kl::validator
