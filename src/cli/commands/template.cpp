/*
 * Builds a new template by filling an archetype's scaffold from the embedded contract with
 * command-line values. Control runs top-down through run_new: it loads the contract, looks up the
 * archetype, has the placeholders replaced, then either hands the text back for printing or writes
 * it to a file. An unknown archetype, or one without a scaffold, fails before anything is created
 * on disk. Calls share no state except a cached locale used to split the species into words.
 */
#include "cli/commands/template.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/symlink_end.hpp"
#include "core/utf8.hpp"
#include "eval/text.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "templates/candidates.hpp"
#include "templates/error_text.hpp"

namespace kl::cli {

// The defaults written as text here repeat the initializers of TemplateNewArgs, for example "8080"
// and `port = 8080`. Change both together, or a struct built in code will differ from one parsed
// from an empty command line.
template <class B>
void fields(B& b, TemplateNewArgs& r) {
    b.field(r.archetype, option("archetype").with_help(
                             "Archetype name (e.g. `application`, `asset`, `worker`, `static`, "
                             "`multi_component_saas`, `network_appliance`)"));
    b.field(r.species, option("species").with_help("Species slug for the new template"));
    b.field(r.out_file, option("out_file").with_long("out").with_alias("output-file").with_help(
                            "Optional output file. When omitted, the scaffold is printed to stdout"));
    b.field(r.version, option("version").with_default("0.1.0").with_help(
                           "Application version stamped into the scaffold (`app_version` field)"));
    b.field(r.family, option("family").with_default("uncategorized").with_help(
                          "Family/category for the scaffold (`family` field)"));
    // Has no default because the fallback contains the species; the value stays empty until
    // scaffold_text builds the placeholder. The image option works the same way.
    b.field(r.repo, option("repo").with_help(
                        "Upstream source repository URL (`source.repo` field). Defaults to a `REPLACE_ME` "
                        "placeholder derived from the slug"));
    b.field(r.image, option("image").with_help(
                         "Container image reference (`image` field). Defaults to a `REPLACE_ME` placeholder derived "
                         "from the slug"));
    b.field(r.port, option("port").with_default("8080").with_help(
                        "Primary HTTP port (used for `PRIMARY_PORT` and `WEB_PORT`)"));
    b.field(r.listen_port, option("listen_port").with_default("5432").with_help(
                               "Asset listen port (used for `LISTEN_PORT` in asset archetypes)"));
    b.field(r.data_path, option("data_path").with_default("/data").with_help(
                             "Primary data path mount inside the container (`DATA_PATH`)"));
    b.field(r.provision_action, option("provision_action").with_help(
                                    "Provision action name (asset / multi_component archetypes)"));
}

KL_CLI_ARGS(TemplateNewArgs);

namespace template_cmd {

namespace {

// Letters and digits of any script, as the C library's UTF-8 locale
// classifies them; ASCII alone when that locale is not installed.
bool is_word_char(char32_t cp) {
    // Created on the first call and kept for the life of the process. A failed newlocale leaves it
    // null, and it is not tried again.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Settles ASCII, and everything else when there is no locale. The range test comes before
    // isalnum because that function is defined only for unsigned char values and EOF, so a larger
    // code point must not reach it.
    if (cp < 0x80 || !utf8) return cp < 0x80 && std::isalnum(static_cast<int>(cp));
    return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Makes one pass from left to right and resumes behind each match in the source, so a `to` that
// contains `from` is not expanded again. `from` must not be empty: find would then match at the
// same position forever.
std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    // Copies the rest after the last match; with no match at all, pos is still 0 and this copies
    // the whole text.
    out.append(text, pos);
    return out;
}

}  // namespace

// For `my--app2` the first hyphen closes `my`, the second finds no open word and adds nothing, and
// the end of the text closes `app2`, giving `My` and `App2`. An empty species gives no words.
std::vector<std::string> title_case_words(std::string_view species) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < species.size();) {
        const auto ch = kl::decode_utf8_char(species, i);
        // An invalid byte sequence ends a word just as a hyphen does, so it never gets into a
        // display name. The original bytes are copied rather than re-encoded.
        if (ch.valid && is_word_char(ch.code_point)) {
            word.append(species.substr(i, ch.length));
        } else if (!word.empty()) {
            words.push_back(eval::upper_first(word));
            word.clear();
        }
        i += ch.length;
    }
    // The last word usually has no separator behind it to close it, so it is added here.
    if (!word.empty()) words.push_back(eval::upper_first(word));
    return words;
}

// Affects only what the error message lists. run_new searches the full contract, so a name
// starting with '_' can still be found when it is typed out.
std::vector<std::string> public_archetype_names(const validator::ContractIr& contract) {
    std::vector<std::string> names;
    for (const auto& [name, archetype] : contract.archetypes)
        if (!name.starts_with('_')) names.push_back(name);
    return names;
}

std::string scaffold_text(const std::string& scaffold, const TemplateNewArgs& args) {
    std::string upper = args.species;
    // SLUG_UPPER needs underscores in place of hyphens: `my-app` becomes `my_app` here and is
    // upper-cased below. The species itself keeps its hyphens for SLUG and the fallback URLs.
    std::replace(upper.begin(), upper.end(), '-', '_');
    const std::string port = std::to_string(args.port);
    // Longest keys first, so that no key is replaced inside a longer one
    // (`SLUG` inside `SLUG_UPPER`); keys of one length keep this order.
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"PROVISION_ACTION", args.provision_action.value_or("REPLACE_ME_provision_action")},
        {"PRIMARY_PORT", port},
        {"APP_VERSION", args.version},
        {"LISTEN_PORT", std::to_string(args.listen_port)},
        {"SLUG_UPPER", eval::to_upper(upper)},
        {"SOURCE_URL", args.repo.value_or("https://github.com/REPLACE_ME/" + args.species)},
        {"ARCHETYPE", args.archetype},
        {"DATA_PATH", args.data_path},
        {"WEB_PORT", port},
        {"FAMILY", args.family},
        {"IMAGE", args.image.value_or("REPLACE_ME/" + args.species + ":latest")},
        {"SLUG", args.species},
        {"NAME", fmt::format("{}", fmt::join(title_case_words(args.species), " "))},
    };
    std::string text = scaffold;
    // Each pass works on the result of the one before, so the order of pairs matters. A version of
    // `1-${SLUG}` with species `memos` ends as `1-memos`, while an image of `${FAMILY}` stays as
    // written because the FAMILY pass is already over.
    for (const auto& [key, value] : pairs) text = replaced_all(std::move(text), "${" + key + "}", value);
    return text;
}

Answer run_new(Context&, const TemplateNewArgs& args) {
    validator::ContractIr contract;
    try {
        contract = validator::load_embedded_contract();
    } catch (kl::Error& e) {
        throw std::move(e).context("failed to load bundled contract IR");
    }
    const auto archetype = contract.archetypes.find(args.archetype);
    if (archetype == contract.archetypes.end()) {
        const auto names = public_archetype_names(contract);
        // With no public names to offer, the message says so instead of ending in an empty list,
        // which separates a contract without archetypes from a mistyped name.
        throw kl::Error(fmt::format("unknown archetype `{}`. Available: {}", args.archetype,
                                    names.empty() ? std::string("(none in bundled IR — was the factory bundle generated?)")
                                                  : fmt::format("{}", fmt::join(names, ", "))));
    }
    if (!archetype->second.scaffold_template)
        throw kl::Error(fmt::format("archetype `{}` has no scaffold_template in the bundled IR", args.archetype));
    const std::string text = scaffold_text(*archetype->second.scaffold_template, args);

    if (!args.out_file) return Answer::text(text + "\n");
    const std::filesystem::path& path = *args.out_file;
    std::error_code ignored;  // a parent that cannot be made shows in the write's own error
    // A bare name such as `app.yaml` has no parent and skips this step. For `out/a/app.yaml` both
    // missing levels are made, and directories that already exist are no error.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    try {
        // Created or replaced as a plain write would leave it (a new file
        // as the umask says, an existing one keeping its mode, a symbolic
        // link staying a link to the file written), never seen half written.
        kl::write_file_atomic_keeping_mode(kl::symlink_end(path), text);
    } catch (kl::Error& e) {
        // The system's words under the file's own name, never the name of
        // the temporary file the write went through.
        throw ::kl::templates::io_cause(e).context(
            fmt::format("failed to write {}", ::kl::templates::display_path(path)));
    }
    Answer a = Answer::shown();
    // Goes to stderr as a notice, apart from the scaffold, which is text for stdout only when no
    // output file was given.
    a.on_stderr(fmt::format("Wrote scaffold to {}\n", args.out_file->string()));
    return a;
}

// Sets only the long help; unlike the define of `undeploy`, it does not register the arguments. It
// reads cmd.about, which therefore has to be filled in beforehand.
void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about, "kestrolane template new --archetype application --species testapp");
}

}  // namespace template_cmd

}  // namespace kl::cli
