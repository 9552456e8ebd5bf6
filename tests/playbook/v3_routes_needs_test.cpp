// Routes through the reverse proxy, and the needs of an instance.

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

// Checks how routes and needs are read. Routes are a list, so their errors carry a position such
// as `routes[0]`, while needs are a map and their errors carry a name such as `needs.db`. Two
// tables pair YAML with the results that the shared SectionErrors test expects, and the plain
// tests compare whole records read from good documents. The two lists of names at the top complete
// the messages of route_key and class_database, so they must change together with the keys and
// classes that the reader accepts.
const std::string kRouteKeys =
    "one of `id`, `when`, `kind`, `port`, `component`, `host`, `deny_paths`, `tls`, `expose`";
// The order of the names is part of the expected text. A class added here in another place than
// the reader lists it makes class_database fail.
const std::string kClasses = "one of `relational`, `document`, `kv`, `queue`, `search`, `blob`, `application`";

// `id`, `kind` and `port` are required; with both `kind` and `port` missing, `kind` is the one
// named. The port rows separate a wrong value from a wrong type: 65536 is one above the 16-bit
// limit and is an invalid value, whereas 80.5 and the quoted '80' are invalid types, so a quoted
// number is not converted. In tls_empty the error sits at the `{`, column 44, and in tls_key at
// the unknown key right after it, column 45.
INSTANTIATE_TEST_SUITE_P(
    Routes, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"without_port", "routes: [{id: a, kind: http}]\n",
                    "routes[0]: missing field `port` at line 4 column 10", "missing field `port`"},
        SectionCase{"without_kind_and_port", "routes: [{id: a}]\n",
                    "routes[0]: missing field `kind` at line 4 column 10", "missing field `kind`"},
        SectionCase{"empty_item", "routes:\n-\n", "routes[0]: missing field `id` at line 5 column 2", kTextOnly},
        SectionCase{"port_too_large", "routes: [{id: a, kind: tcp, port: 65536}]\n",
                    "routes[0].port: invalid value: integer `65536`, expected u16 at line 4 column 35",
                    "invalid value: integer `65536`, expected u16"},
        SectionCase{"port_fraction", "routes: [{id: a, kind: tcp, port: 80.5}]\n",
                    "routes[0].port: invalid type: floating point `80.5`, expected u16 at line 4 column 35",
                    "invalid type: floating point `80.5`, expected u16"},
        SectionCase{"port_quoted", "routes: [{id: a, kind: tcp, port: '80'}]\n",
                    "routes[0].port: invalid type: string \"80\", expected u16 at line 4 column 35",
                    "invalid type: string \"80\", expected u16"},
        SectionCase{"kind_https", "routes: [{id: a, kind: https, port: 1}]\n",
                    "routes[0].kind: unknown variant `https`, expected one of `http`, `tcp`, `udp` at line 4 column 24",
                    "unknown variant `https`, expected one of `http`, `tcp`, `udp`"},
        SectionCase{"expose_public", "routes: [{id: a, kind: tcp, port: 1, expose: public}]\n",
                    "routes[0].expose: unknown variant `public`, expected `host` or `internal` at line 4 column 46",
                    "unknown variant `public`, expected `host` or `internal`"},
        SectionCase{"tls_word", "routes: [{id: a, kind: http, port: 1, tls: auto}]\n",
                    "routes[0].tls: invalid type: string \"auto\", expected struct Tls at line 4 column 44",
                    "invalid type: string \"auto\", expected struct Tls"},
        SectionCase{"tls_empty", "routes: [{id: a, kind: http, port: 1, tls: {}}]\n",
                    "routes[0].tls: missing field `cert_resolver` at line 4 column 44", "missing field `cert_resolver`"},
        SectionCase{"tls_key", "routes: [{id: a, kind: http, port: 1, tls: {resolver: le}}]\n",
                    "routes[0].tls: unknown field `resolver`, expected `cert_resolver` or `sans` at line 4 column 45",
                    "unknown field `resolver`, expected `cert_resolver` or `sans`"},
        SectionCase{"route_key", "routes: [{id: a, kind: http, port: 1, path: /}]\n",
                    "routes[0]: unknown field `path`, expected " + kRouteKeys + " at line 4 column 39",
                    "unknown field `path`, expected " + kRouteKeys},
        SectionCase{"deny_paths_null", "routes: [{id: a, kind: http, port: 1, deny_paths: ~}]\n",
                    "routes[0].deny_paths: invalid type: unit value, expected a sequence at line 4 column 51",
                    "<no error>"}}),
    case_name);

// `class` and `options` are required, though an empty list is enough for `options`. An empty
// `per_instance` block is reported for `on_provision`, not for `database`, `user` or `password`,
// which are absent too. A repeated key in a fixed record is an error, reported at the `{` of
// `fallback`, column 48, and not at the second `env`. The wording of the expected names depends on
// how many there are: a single one stands alone, as in fallback_key, and longer lists follow `one
// of`.
INSTANTIATE_TEST_SUITE_P(
    Needs, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"without_options", "needs: {db: {class: relational}}\n",
                    "needs.db: missing field `options` at line 4 column 13", "missing field `options`"},
        SectionCase{"without_both", "needs: {db: {}}\n", "needs.db: missing field `class` at line 4 column 13",
                    "missing field `class`"},
        SectionCase{"empty_value", "needs:\n  db:\n", "needs.db: missing field `class` at line 5 column 6",
                    "missing field `class`"},
        SectionCase{"class_database", "needs: {db: {class: database, options: []}}\n",
                    "needs.db.class: unknown variant `database`, expected " + kClasses + " at line 4 column 21",
                    "unknown variant `database`, expected " + kClasses},
        SectionCase{"per_instance_without_provision",
                    "needs: {db: {class: kv, options: [], per_instance: {database: d, user: u, password: p}}}\n",
                    "needs.db.per_instance: missing field `on_provision` at line 4 column 52",
                    "missing field `on_provision`"},
        SectionCase{"per_instance_empty", "needs: {db: {class: kv, options: [], per_instance: {}}}\n",
                    "needs.db.per_instance: missing field `on_provision` at line 4 column 52",
                    "missing field `on_provision`"},
        SectionCase{"per_instance_key", "needs: {db: {class: kv, options: [], per_instance: {provision_action: x}}}\n",
                    "needs.db.per_instance: unknown field `provision_action`, expected one of `database`, `user`, "
                    "`password`, `on_provision`, `on_decommission` at line 4 column 53",
                    "unknown field `provision_action`, expected one of `database`, `user`, `password`, "
                    "`on_provision`, `on_decommission`"},
        SectionCase{"export_without_from", "needs: {db: {class: kv, options: [], exports: [{to: X}]}}\n",
                    "needs.db.exports[0]: missing field `from` at line 4 column 48", "missing field `from`"},
        SectionCase{"export_without_to", "needs: {db: {class: kv, options: [], exports: [{from: x}]}}\n",
                    "needs.db.exports[0]: missing field `to` at line 4 column 48", "missing field `to`"},
        SectionCase{"fallback_key", "needs: {db: {class: kv, options: [], fallback: {vars: {}}}}\n",
                    "needs.db.fallback: unknown field `vars`, expected `env` at line 4 column 49",
                    "unknown field `vars`, expected `env`"},
        SectionCase{"fallback_env_twice", "needs: {db: {class: kv, options: [], fallback: {env: {}, env: {}}}}\n",
                    "needs.db.fallback: duplicate field `env` at line 4 column 48", kTextOnly},
        SectionCase{"options_number", "needs: {db: {class: kv, options: [5]}}\n", "<no error>",
                    "invalid type: integer `5`, expected a string"}}),
    case_name);

TEST(Routes, OnlyRequiredKeys) {
    TemplateV3 t = read_both_alike(kBase + "routes: [{id: a, kind: !udp , port: 53}, {id: b, kind: tcp, port: 1,"
                                           " expose: ~, tls: {cert_resolver: le}}]\n");
    // Comparing the whole record shows that the keys left out kept their defaults. The kind is
    // given as the tag `!udp`, which covers that form as well.
    EXPECT_EQ(t.routes[0], (Route{.id = "a", .kind = RouteKind::udp, .port = 53}));
    // `expose: ~` leaves the member unset without an error, while `deny_paths: ~` is refused in
    // the first message of deny_paths_null.
    EXPECT_FALSE(t.routes[1].expose);
    // `sans` is not written and reads as an empty list.
    EXPECT_EQ(t.routes[1].tls, (Tls{"le", {}}));
}

TEST(Needs, DefaultsOrderAndRecords) {
    TemplateV3 t = read_both_alike(kBase +
                                   "needs:\n"
                                   "  queue: {class: queue, options: []}\n"
                                   "  cache:\n"
                                   "    class: kv\n"
                                   "    options: [redis]\n"
                                   "    per_instance:\n"
                                   "    exports: [{from: container.name, to: REDIS_HOST}]\n"
                                   "    fallback: {}\n"
                                   "    when_present: ~\n");
    // queue is written first, yet iteration starts with cache: needs are ordered by name, so code
    // that walks them cannot rely on their place in the document.
    EXPECT_EQ(t.needs.begin()->first, "cache");
    const Need& cache = t.needs.at("cache");
    // A need that does not write `optional` counts as not optional.
    EXPECT_FALSE(cache.optional);
    // With nothing after it the block is absent, whereas `per_instance: {}` is a present block and
    // fails for want of `on_provision`.
    EXPECT_FALSE(cache.per_instance);  // the key with nothing after it
    // The third member is false though nothing in the written export sets it. The braces fill
    // Export by position, so the order of its members matters here.
    EXPECT_EQ(cache.exports.at(0), (Export{"container.name", "REDIS_HOST", false}));
    // `fallback: {}` is present and empty, which differs from a need without a fallback.
    EXPECT_EQ(cache.fallback, Fallback{});
    // A null here has the same effect as leaving the key out.
    EXPECT_FALSE(cache.when_present);
    // The written `options: []` equals the default list, so naming the class is enough to describe
    // the whole expected need.
    EXPECT_EQ(t.needs.at("queue"), (Need{.need_class = NeedClass::queue}));
    // Goes through read_template_text because numbers stand where `env` holds text; options_number
    // shows such a mismatch refused on its other side.
    TemplateV3 env = read_template_text(kBase + "needs: {a: {class: kv, options: [], fallback: {env: {B: 1, A: 2}}}}\n");
    // The numbers come back as the strings "1" and "2". std::map sorts its keys, so writing B
    // before A has no effect on the comparison.
    EXPECT_EQ(env.needs.at("a").fallback->env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "1"}}));
}

}  // namespace
}  // namespace kl::playbook::v3::testing
