/*
 * Translates documents of the new template layout into the legacy layout and compares the results
 * as YAML text. `translated` parses, translates and emits the input, while `yaml` parses and emits
 * the expected text, so both sides are written by the same emitter. Most expectations start with
 * `kHead`, the part that a document with only a slug and an image produces, and add the sections
 * under test. The tests go from recognising the layout through identity and configuration files to
 * inputs and Docker options.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "records/record.hpp"
#include "support/support.hpp"
#include "templates/new_format.hpp"

namespace {

using kl::records::emit_yaml;
using kl::records::parse_yaml;
using kl::records::YamlValue;
using kl::templates::translate_new_format_document;
using testing::ElementsAre;

// The legacy document of `doc` as YAML text, for comparing with a text
// written by hand.
std::string translated(const std::string& doc) { return emit_yaml(translate_new_format_document(parse_yaml(doc))); }
// The round trip removes differences of style, so an expectation may mix flow and block form
// freely.
std::string yaml(const std::string& text) { return emit_yaml(parse_yaml(text)); }

// These are also the fallback values: version 1.0, kingdom `applications`, family `service` and
// specimen `latest`. The final newline lets a test append its own sections.
const std::string kHead = "template: {id: tpl_pg_v1_0, version: '1.0'}\n"
                          "taxonomy: {kingdom: applications, family: service, species: pg, specimen: latest}\n"
                          "defaults: {image: postgres}\n";

TEST(NewFormat, WhichDocumentsAreNew) {
    // Both `metadata` and `image` are needed, and a `defaults` section makes the document legacy
    // even when both are there. A tag on the root does not matter. A list or a scalar is answered
    // with false, not with an error.
    const std::pair<std::string, bool> cases[] = {
        {"{metadata: {}, image: x}", true},
        {"!t {metadata: {}, image: x}", true},
        {"{metadata: {}, image: x, defaults: {}}", false},
        {"{metadata: {}}", false},
        {"[metadata, image]", false},
        {"x", false},
    };
    for (const auto& [doc, is_new] : cases)
        EXPECT_EQ(kl::templates::is_new_format_document(parse_yaml(doc)), is_new) << doc;
}

TEST(NewFormat, IdentityAndItsDefaults) {
    EXPECT_EQ(translated("{metadata: {slug: pg}, image: postgres}"), yaml(kHead));
    // Numbers count as absent.
    EXPECT_EQ(translated("{metadata: {slug: pg, version: 16}, version: 2, image: postgres}"), yaml(kHead));
    // The two versions go to different places: the top-level `16.2` sets the template's version
    // and its id `tpl_pg_v16_2`, while the `16` in `metadata` becomes the specimen. Ports and
    // resources move under `defaults`. An empty `components` list is kept, but empty `rules` and
    // `actions` disappear.
    EXPECT_EQ(translated("{metadata: {slug: pg, category: db, type: sql, version: '16'}, version: '16.2',"
                         " image: postgres, ports: ['5432'], resources: {memory: 1g}, components: [],"
                         " dependencies: {x: 1}, rules: [], actions: []}"),
              yaml("template: {id: tpl_pg_v16_2, version: '16.2'}\n"
                   "taxonomy: {kingdom: db, family: sql, species: pg, specimen: '16'}\n"
                   "defaults: {image: postgres, ports: ['5432'], resources: {memory: 1g}}\n"
                   "components: []\n"
                   "dependencies: {x: 1}\n"));

    // The order of the checks shows in the message: `{metadata: {}}` lacks both slug and image,
    // and the slug is reported. A slug that is a number, or an image that is a mapping, counts as
    // missing.
    const std::pair<std::string, std::string> failing[] = {
        {"[1]", "template root must be a mapping"},
        {"{image: x}", "missing `metadata` section"},
        {"{metadata: [], image: x}", "metadata must be a mapping"},
        {"{metadata: {slug: 5}, image: x}", "metadata.slug is required"},
        {"{metadata: {}}", "metadata.slug is required"},
        {"{metadata: {slug: pg}, image: {base: x}}", "top-level `image` is required in new format"},
    };
    for (const auto& [doc, message] : failing)
        EXPECT_THAT(kl::test::error_chain([&] { translated(doc); }), ElementsAre(message)) << doc;
}

TEST(NewFormat, ConfigFilesBecomeKeyFilesAndLeaveTheVolumes) {
    // Only the first configuration file becomes a key file. The others are passed over: `.keep`
    // despite its content, then those with empty content, no content, no path, or no mapping at
    // all.
    const std::string doc = "metadata: {slug: pg}\n"
                            "image: postgres\n"
                            "key_files: [{name: k, container_path: /k}]\n"
                            "config_files:\n"
                            "  - {path: /etc/app/my-app.conf, content: 'host={{DB_HOST}}'}\n"
                            "  - {path: /etc/app/.keep, content: x}\n"
                            "  - {path: /etc/app/empty.conf, content: ''}\n"
                            "  - {path: /etc/app/none.conf}\n"
                            "  - {content: x}\n"
                            "  - just text\n"
                            "docker_options:\n"
                            "  volumes: ['./a:/etc/app/my-app.conf:ro', './b:/etc/app/empty.conf', nocolon, 5,"
                            " 'data:/var/lib']\n";
    // A volume is dropped when its container path is that of a configuration file:
    // `./a:/etc/app/my-app.conf:ro` goes, and so does the one for `empty.conf`, which yields no
    // key file. Entries without a colon or that are not text stay as they are. Key files already
    // in the document come first.
    EXPECT_EQ(translated(doc),
              yaml(kHead + "key_files:\n"
                           "  - {name: k, container_path: /k}\n"
                           "  - {name: my_app_conf, container_path: /etc/app/my-app.conf,"
                           " template: 'host={{inputs.DB_HOST}}', mode: ro}\n"
                           "docker: {volumes: [nocolon, 5, 'data:/var/lib']}\n"));
    // Every volume a configuration file: no volumes at all.
    EXPECT_EQ(translated("{metadata: {slug: pg}, image: postgres, config_files: [{path: /c}],"
                         " docker_options: {volumes: ['x:/c']}}"),
              yaml(kHead));
}

// Grouped variables become lists of inputs, with the mapping key as `name`. `advanced` is added to
// `optional`, behind the optional ones even if written before them. An `inputs` section, even an
// empty one, replaces what the environment groups would have given.
TEST(NewFormat, EnvironmentAndInputs) {
    struct Case {
        std::string rest;      // after metadata and image
        std::string expected;  // after kHead
    };
    // In mapping form `secret` is dropped and `validation` shrinks to its pattern, or vanishes
    // without one; inputs already written as a list pass unchanged. A definition that is no
    // mapping, as in `B: 5`, leaves only the name. Static values become text, so 8080 turns into
    // '8080', while lists, nulls and tagged values are left out. `advanced` alone does not make an
    // environment grouped, so it is kept as plain variables. The key also wins over a `name`
    // inside the definition.
    const Case cases[] = {
        {"environment: {required: {A: {description: x, secret: true}}, advanced: {B: {}}}",
         "inputs: {required: [{description: x, name: A}], optional: [{name: B}]}"},
        {"environment: {optional: {A: {}}, advanced: {B: 5}, required: {C: {validation: {pattern: p, message: m}}}}",
         "inputs: {required: [{validation: p, name: C}], optional: [{name: A}, {name: B}]}"},
        {"environment: {static: {PORT: 8080, DEBUG: false, NAME: x, LIST: [1], NIL: ~, T: !x y}}",
         "environment: {PORT: '8080', DEBUG: 'false', NAME: x}"},
        {"environment: {FOO: bar}", "environment: {FOO: bar}"},
        {"environment: {advanced: {A: {}}}", "environment: {advanced: {A: {}}}"},
        {"environment: {required: {A: {}}}\ninputs: {optional: {B: {validation: {message: m}, type: int}}}",
         "inputs: {optional: [{type: int, name: B}]}"},
        {"environment: {required: {A: {}}}\ninputs: {}", "inputs: {}"},
        {"inputs: {required: [{name: A, secret: true}]}", "inputs: {required: [{name: A, secret: true}]}"},
        {"inputs: {required: {A: {name: other, 1: one}}}", "inputs: {required: [{name: A, 1: one}]}"},
    };
    // The prefix is in block form and ends with a newline, so `rest` can hold several top-level
    // keys.
    for (const auto& c : cases)
        EXPECT_EQ(translated("metadata: {slug: pg}\nimage: postgres\n" + c.rest), yaml(kHead + c.expected)) << c.rest;
}

TEST(NewFormat, DockerOptions) {
    struct Case {
        std::string rest;
        std::string expected;
    };
    // `network.name` comes before `create_network.name`, which is used only when the first is
    // absent; the text entries of `join` follow, and the 5 is skipped. Values in `docker_options`
    // win over those outside it. Labels are replaced as a whole, not merged, so `a: b` is lost.
    // Empty options produce no `docker` section.
    const Case cases[] = {
        {"network: {name: a, create_network: {name: b}, join: [c, 5, d]}", "docker: {networks: [a, c, d]}"},
        {"network: {create_network: {name: b}, join: [c]}", "docker: {networks: [b, c]}"},
        {"network_mode: host\nnetwork: {mode: bridge}\ndocker_options: {network_mode: none}",
         "docker: {network_mode: none}"},
        {"restart_policy: always\nlabels: {a: b}\ndocker_options: {labels: {c: d}}",
         "docker: {restart_policy: always, labels: {c: d}}"},
        {"docker_options: {}", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(translated("metadata: {slug: pg}\nimage: postgres\n" + c.rest), yaml(kHead + c.expected)) << c.rest;
}

}  // namespace
