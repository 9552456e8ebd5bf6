/*
 * Checks the text helpers for placeholders, key file names, slugs and display names. Each takes
 * one string and returns a new one, and odd input such as empty text or an unclosed brace gives a
 * defined result instead of an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "templates/placeholders.hpp"

namespace {

using Case = std::pair<std::string, std::string>;

TEST(Placeholders, BareUpperCaseNamesMoveIntoTheInputsNamespace) {
    // A name is made of capitals, digits and underscores, and may start with a digit. Before a
    // filter the name is set off by one space and the rest is kept, blanks included. A qualified
    // name has lower-case letters and a dot, so a second run leaves it alone. In `{{{A}}}` the
    // text after the first two braces is `{A`, which is no name.
    const Case cases[] = {
        {"{{DB_HOST}}", "{{inputs.DB_HOST}}"},
        {"{{ DB_HOST }}", "{{inputs.DB_HOST}}"},
        {"{{DB_HOST|default}}", "{{inputs.DB_HOST |default}}"},
        {"{{ DB_HOST | lower }}", "{{inputs.DB_HOST | lower }}"},
        {"{{1ST}}", "{{inputs.1ST}}"},
        {"{{inputs.DB_HOST}}", "{{inputs.DB_HOST}}"},
        {"{{db_host}}", "{{db_host}}"},
        {"{{Db_Host}}", "{{Db_Host}}"},
        {"{{DB-HOST}}", "{{DB-HOST}}"},
        {"{{ }}", "{{ }}"},
        {"{{}}", "{{}}"},
        {"a {{A}} b {{B", "a {{inputs.A}} b {{B"},
        {"{{A}}}", "{{inputs.A}}}"},
        {"{{{A}}}", "{{{A}}}"},
        {"x={A} ${inputs.A} {{A}}{{B}}", "x={A} ${inputs.A} {{inputs.A}}{{inputs.B}}"},
        {"\u00a0{{\u00a0A\u00a0}}", "\u00a0{{inputs.A}}"},  // Unicode blanks trimmed
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kl::templates::qualify_input_placeholders(in), out) << in;
}

TEST(Placeholders, KeyFileNames) {
    // Replacement is one for one, so neighbouring marks are not merged, unlike in slugs.
    EXPECT_EQ(kl::templates::dashes_dots_to_underscores("my-app.conf"), "my_app_conf");
    EXPECT_EQ(kl::templates::dashes_dots_to_underscores(".-x_y"), "__x_y");
}

TEST(Placeholders, SlugsFromNames) {
    // The literal is split after `\xff` because `b` is a hex digit and would be read as part of
    // the escape. The invalid byte acts as a separator.
    const Case cases[] = {
        {"Backup DB", "backup-db"},  {"  Re--Index!! now ", "re-index-now"}, {"!!!", "unnamed"},
        {"", "unnamed"},             {"Grüße 2", "gr-e-2"},                  {"a\xff" "b", "a-b"},
        {"already-a-slug", "already-a-slug"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kl::templates::slug_from_name(in), out) << in;
}

TEST(Placeholders, NamesFromSlugs) {
    // Each dash or underscore becomes its own space, even at the start.
    const Case cases[] = {
        {"restart_web-server", "Restart Web Server"},
        {"a__b", "A  B"},
        {"ßtraße-émile", "SStraße Émile"},  // full mapping: one character may become two
        {"-x", " X"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kl::templates::name_from_slug(in), out) << in;
}

}  // namespace
