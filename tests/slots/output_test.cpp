// Shaping what an operator command printed: masks, size limit and modes.

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "slot_cases.hpp"
#include "slots/output.hpp"

namespace kl::slots {
namespace {

using playbook::v3::ActionOutput;

// Parses `yaml` as the output block of a small action and returns a copy of it. The block must
// parse, as the optional is dereferenced directly.
ActionOutput output_of(const std::string& yaml) { return *testing::action_of("{slug: a, command: [x], output: " + yaml + "}").output; }

// By default a run that ended with exit code 0 and an empty standard error; the last field, false
// here, marks a run cut off by its deadline.
RawOutput ran(std::string out, std::string err = "", std::optional<int> code = 0) {
    return RawOutput{std::move(out), std::move(err), code, false};
}

TEST(SlotOutputShaping, SizeLimitTexts) {
    // `k` counts 1024 and `m` 1048576, in either case. Absent or unreadable text, a negative
    // number, a fraction or a number too large for 64 bits gives the default 65536, whereas `0` is
    // a limit of its own.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 65536}, {"64k", 65536}, {"64K", 65536}, {"64 k", 65536}, {" 1m ", 1048576},
        {"0", 0},              {"+5", 5},      {"-1", 65536},  {"1.5k", 65536}, {"k", 65536},
        {"", 65536},           {"+", 65536},   {"99999999999999999999", 65536},
        // White space is any of Unicode's, around the text and before the unit.
        {"\u00A04\u2003", 4}, {"1\u00A0k", 1024}, {"\u30002M", 2097152}, {"\u00A0", 65536}, {"1\u00A02", 65536},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(output_size_limit(text), want) << text.value_or("<absent>");
}

TEST(SlotOutputShaping, MasksSecretsAndTheirBase64Whole) {
    // `abc` is a prefix of `abcdef`, and so is its Base64 form: YWJj against YWJjZGVm. Masking the
    // short one first would leave `***def`, so the longer match has to win. The empty secret must
    // match nowhere.
    const SecretTexts secrets{"abc", "abcdef", ""};
    const std::string text = "x abcdef y abc z " + kl::base64_encode("abcdef") + " w " + kl::base64_encode("abc");
    EXPECT_EQ(mask_secrets(text, secrets), "x *** y *** z *** w ***");
    EXPECT_EQ(mask_secrets("nothing here", secrets), "nothing here");
    // Two secrets that overlap in the output leave nothing of either readable.
    EXPECT_EQ(mask_secrets("t=abcdefgh.", SecretTexts{"abcdef", "cdefgh"}), "t=***.");
}

TEST(SlotOutputShaping, CutsBothStreamsAtCharacterBoundariesAfterMasking) {
    // In bytes `a` takes 1, `é` 2 and the euro sign 3, so that sign spans bytes 4 to 6. A limit of
    // 4 cuts inside it and the whole character goes, leaving 3 bytes.
    auto spec = output_of("{max_size: '4'}");
    auto o = render_slot_output(ran("aé€bcd", "", 0), &spec, nullptr, {});
    EXPECT_EQ(o.saida, "aé");  // the limit falls inside the euro sign
    EXPECT_TRUE(o.truncado);
    // The masked text `***-***-***` is cut to 4 bytes. Cutting first would leave `pw-p`, whose
    // last letter belongs to a secret that no longer matches.
    o = render_slot_output(ran("ok", "pw-pw-pw", 1), &spec, nullptr, {"pw"});
    EXPECT_EQ(o.erro, "***-");
    EXPECT_TRUE(o.truncado);
    auto zero = output_of("{max_size: '0'}");
    o = render_slot_output(ran("x"), &zero, nullptr, {});
    EXPECT_EQ(o.saida, "");
    EXPECT_TRUE(o.truncado);
}

TEST(SlotOutputShaping, FailedRunShowsTheErrorInEveryMode) {
    // Standard error holds blanks alone, so standard output is shown in its place. The mode keeps
    // its name but has no say: even `hide` shows the error, and `table` gives no rows.
    for (const char* mode : {"show", "hide", "message", "table", "value"}) {
        auto spec = output_of(std::string("{mode: ") + mode + "}");
        auto o = render_slot_output(ran("diagnostic\n", " \n", 1), &spec, nullptr, {});
        EXPECT_EQ(o.modo, mode);
        EXPECT_FALSE(o.sucesso);
        EXPECT_EQ(o.erro, "diagnostic\n") << mode;
        EXPECT_EQ(o.saida, "") << mode;
        EXPECT_TRUE(o.tabela.empty()) << mode;
        EXPECT_EQ(o.exit_code, 1);
    }
    // Standard error of Unicode blanks alone is as good as empty.
    for (const char* blank : {"\u00A0\n", "\u2003\u3000", "\u0085"}) {
        auto shown = render_slot_output(ran("diagnostic\n", blank, 2), nullptr, nullptr, {});
        EXPECT_EQ(shown.erro, "diagnostic\n") << blank;
    }
    // A run stopped by its deadline has no exit code and counts as failed.
    auto o = render_slot_output(RawOutput{"out", "", std::nullopt, true}, nullptr, nullptr, {});
    EXPECT_FALSE(o.sucesso);
    EXPECT_TRUE(o.prazo_excedido);
    EXPECT_EQ(o.exit_code, std::nullopt);
}

TEST(SlotOutputShaping, Modes) {
    SlotValues values{{"user", {SlotValue::Kind::text, "ana", {}, {}}},
                      {"access", {SlotValue::Kind::choice, "ro", "--ro", "leitura"}},
                      {"on", {SlotValue::Kind::boolean, "true", {}, {}}}};
    struct Case {
        const char* name;
        std::string spec;  // empty: none
        std::string out;
        std::string saida;
    };
    // A choice shows its label, `leitura`. A placeholder without a value stays as written, and
    // `{{user}}` keeps its outer braces. With a regex, the first group is the result; a pattern
    // that does not compile, does not match, has no group or leaves it untaken gives an empty
    // text, and the run still counts as a success.
    const Case cases[] = {
        {"no_spec_shows", "", "hello\n", "hello\n"},
        {"hide", "{mode: hide}", "hello", ""},
        {"message_default", "{mode: message}", "x", "Concluído."},
        {"message_placeholders", "{mode: message, message: '{user} {access} {on} {pw} {missing} {{user}}'}", "x",
         "ana leitura true {pw} {missing} {ana}"},
        {"value_default_first_line", "{mode: value}", "first\nsecond\n", "first"},
        {"value_empty_first_line", "{mode: value}", "\nsecond\n", ""},
        {"value_regex", "{mode: value, regex: 'id=(\\d+)'}", "name=x id=42\n", "42"},
        {"value_no_match", "{mode: value, regex: 'id=(\\d+)'}", "none", ""},
        {"value_no_group", "{mode: value, regex: 'id'}", "id", ""},
        {"value_bad_pattern", "{mode: value, regex: '('}", "id", ""},
        {"value_group_not_taken", "{mode: value, regex: 'a|(b)'}", "a", ""},
        // Digits, word characters and blanks of any script.
        {"value_unicode_word", "{mode: value, regex: '^(\\w+)'}", "jos\u00e9\u0661 x\n", "jos\u00e9\u0661"},
        {"value_unicode_digits", "{mode: value, regex: 'n=(\\d+)'}", "n=\u0661\u0662!", "\u0661\u0662"},
        {"value_unicode_blank", "{mode: value, regex: 'a\\s(\\S+)'}", "a\u00A0b\u2003c", "b"},
        {"value_word_in_class", "{mode: value, regex: '([\\w-]+)'}", "\u00e9-\u00e9 z", "\u00e9-\u00e9"},
    };
    for (const auto& c : cases) {
        std::optional<ActionOutput> spec;
        if (!c.spec.empty()) spec = output_of(c.spec);
        auto o = render_slot_output(ran(c.out), spec ? &*spec : nullptr, &values, {});
        EXPECT_EQ(o.saida, c.saida) << c.name;
        EXPECT_TRUE(o.sucesso) << c.name;
        EXPECT_EQ(o.erro, "") << c.name;
    }
    // Without values the message keeps its placeholders untouched.
    auto spec = output_of("{mode: message, message: '{user}'}");
    EXPECT_EQ(render_slot_output(ran(""), &spec, nullptr, {}).saida, "{user}");
}

TEST(SlotOutputShaping, TableRows) {
    auto spec = output_of("{mode: table, columns: [a, b]}");
    // Blank lines give no row, but an empty cell between two tabs is kept. Rows are not fitted to
    // the two columns: one has three cells, another a single one.
    auto o = render_slot_output(ran("x\ty\r\n\r\n\nz\t\tw\nlast"), &spec, nullptr, {});
    const std::vector<std::vector<std::string>> want{{"x", "y"}, {"z", "", "w"}, {"last"}};
    EXPECT_EQ(o.tabela, want);
    EXPECT_EQ(o.colunas, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o.saida, "");
    EXPECT_EQ(o.modo, "table");

    // A carriage return ends a line only before a line feed: the last line's own stays in its cell.
    o = render_slot_output(ran("x\ty\r\nz\tw\r"), &spec, nullptr, {});
    EXPECT_EQ(o.tabela, (std::vector<std::vector<std::string>>{{"x", "y"}, {"z", "w\r"}}));
    o = render_slot_output(ran("x\n\r"), &spec, nullptr, {});
    EXPECT_EQ(o.tabela, (std::vector<std::vector<std::string>>{{"x"}, {"\r"}}));
}

}  // namespace
}  // namespace kl::slots
