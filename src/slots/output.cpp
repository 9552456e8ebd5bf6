/*
 * Turns the raw result of a command run into the SlotOutput the operator sees. render_slot_output
 * drives the work: it masks both streams, cuts them to the byte limit, then either reports an
 * error text or fills the fields of the chosen mode through render_message, table_rows or
 * captured_value. Masking has to come before cutting, since a cut through a secret would leave a
 * fragment that no longer matches. The mode helpers therefore work on text that is already masked
 * and bounded.
 */
#include "slots/output.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/masking.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "records/record.hpp"
#include "slots/text.hpp"

namespace kl::slots {

namespace {

using playbook::v3::OutputMode;

constexpr std::uint64_t kDefaultLimit = 65536;

// Blank in any script, as the operator reads it.
bool only_blank(std::string_view s) { return kl::trim_unicode_whitespace(s).empty(); }

// Cut at the largest character boundary not beyond `limit`.
bool cut(std::string& text, std::uint64_t limit) {
    if (text.size() <= limit) return false;
    // text[at] exists because the size exceeds the limit here. Stepping back over UTF-8
    // continuation bytes keeps characters whole: "aé" is 61 C3 A9, so a limit of 2 lands on A9,
    // moves to 1 and leaves "a".
    std::size_t at = static_cast<std::size_t>(limit);
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
    return true;
}

std::string render_message(const std::string& message, const SlotValues* values) {
    static const RE2 placeholder("\\{([A-Za-z_][A-Za-z0-9_]*)\\}");
    // Unknown names, and every name when `values` is null, come back as the whole match m[0],
    // braces included. Inserted values are not scanned again for placeholders.
    return replace_matches(message, placeholder, 1, [&](const std::vector<std::string_view>& m) {
        if (values) {
            auto it = values->find(std::string(m[1]));
            if (it != values->end()) {
                const SlotValue& v = it->second;
                return v.kind == SlotValue::Kind::choice && v.label ? *v.label : v.plain();
            }
        }
        return std::string(m[0]);
    });
}

std::string captured_value(const std::string& output, const std::optional<std::string>& regex) {
    RE2::Options opts;
    opts.set_log_errors(false);
    // The default pattern captures up to the first line feed, because a dot does not match one by
    // default in RE2.
    RE2 re(unicode_classes(regex.value_or("(.*)")), opts);
    if (!re.ok() || re.NumberOfCapturingGroups() < 1) return {};
    re2::StringPiece groups[2];
    if (!re.Match(output, 0, output.size(), RE2::UNANCHORED, groups, 2)) return {};
    // A group that took no part in the match has null data, as in "a|(b)" matching "a"; it counts
    // as no value.
    if (groups[1].data() == nullptr) return {};
    return std::string(groups[1]);
}

}  // namespace

std::uint64_t output_size_limit(const std::optional<std::string>& max_size) {
    if (!max_size) return kDefaultLimit;
    std::string_view t = kl::trim_unicode_whitespace(*max_size);
    if (t.empty()) return kDefaultLimit;
    std::uint64_t mult = 1;
    if (t.back() == 'k' || t.back() == 'K') mult = 1024;
    if (t.back() == 'm' || t.back() == 'M') mult = 1048576;
    // "64k" becomes 64 * 1024 = 65536. Trimming again after the suffix is dropped also admits "64
    // k".
    if (mult != 1) t = kl::trim_unicode_whitespace(t.substr(0, t.size() - 1));
    const auto number = unsigned_decimal(t);
    if (!number) return kDefaultLimit;
    const std::uint64_t n = *number;
    // A product beyond 64 bits is as good as no limit.
    if (mult != 1 && n > std::numeric_limits<std::uint64_t>::max() / mult) return std::numeric_limits<std::uint64_t>::max();
    return n * mult;
}

std::string mask_secrets(std::string text, const SecretTexts& secrets) {
    std::vector<std::string> needles;
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        needles.push_back(s);
        needles.push_back(kl::base64_encode(s));
    }
    return kl::mask_occurrences(text, needles);
}

std::vector<std::vector<std::string>> table_rows(std::string_view output) {
    std::vector<std::vector<std::string>> rows;
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        std::string_view line = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // A carriage return belongs to the line ending only before a line feed.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Blank lines give no row: "a\tb\r\n\nc" yields {a, b} and {c}.
        if (!line.empty()) rows.push_back(kl::split_fields(line, '\t'));
        at = end == std::string_view::npos ? output.size() : end + 1;
    }
    return rows;
}

SlotOutput render_slot_output(const RawOutput& raw, const playbook::v3::ActionOutput* spec, const SlotValues* values,
                              const SecretTexts& secrets) {
    const auto limit = output_size_limit(spec ? spec->max_size : std::nullopt);
    std::string out = mask_secrets(raw.out, secrets);
    std::string err = mask_secrets(raw.err, secrets);
    SlotOutput o;
    o.truncado = cut(out, limit);
    // The call stands left of || so that the error stream is cut even when the first one already
    // set the flag.
    o.truncado = cut(err, limit) || o.truncado;
    const OutputMode mode = spec && spec->mode ? *spec->mode : OutputMode::show;
    o.modo = std::string(records::enum_name(mode));
    o.exit_code = raw.exit_code;
    o.sucesso = raw.exit_code && *raw.exit_code == 0;
    o.prazo_excedido = raw.timed_out;
    if (!o.sucesso) {
        // A failed run ignores the mode: even `hide` reports an error text, taken from the
        // ordinary output when the error stream is blank. A missing exit code counts as failure.
        o.erro = only_blank(err) ? out : err;
        return o;
    }
    switch (mode) {
        case OutputMode::show:
            o.saida = out;
            break;
        case OutputMode::hide:
            break;
        case OutputMode::message:
            o.saida = render_message(spec && spec->message ? *spec->message : std::string("Concluído."), values);
            break;
        case OutputMode::table:
            o.tabela = table_rows(out);
            o.colunas = spec ? spec->columns : std::vector<std::string>{};
            break;
        case OutputMode::value:
            o.saida = captured_value(out, spec ? spec->regex : std::nullopt);
            break;
    }
    return o;
}

}  // namespace kl::slots
