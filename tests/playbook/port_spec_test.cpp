// Port entries: every text form with its result or exact message, the YAML
// node kinds and object spellings of an entry, the JSON list, and the
// refusal of an unrendered port at launch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "playbook/legacy_template.hpp"
#include "records/record.hpp"

namespace kl::playbook {
namespace {

// The arguments run internal first, the reverse of the text form: "8080:80" is port(80, 8080).
TemplatePortSpec port(std::uint16_t internal, std::uint16_t external, std::string protocol = "tcp",
                      std::optional<std::string> bind = std::nullopt) {
    return TemplatePortSpec{internal, external, std::move(protocol), std::move(bind)};
}

// `error` is only looked at when `result` is empty, so the readable cases leave it blank.
struct TextCase {
    std::string text;
    std::optional<TemplatePortSpec> result;  // none: `error` is the message
    std::string error;
};

// Near-identical inputs differ on purpose. "80/" keeps an empty protocol where "80" falls back to
// tcp, and ":8080:80" keeps an empty bind address where "8080:80" has none. "99999x" is reported
// as too large because the value overflows before the x is reached. In "{{a/b}}:80" the slash
// inside the braces does not start a protocol, and "{{h}}:99999" gives 0 for both ports instead of
// the overflow error that 70000 gets without a placeholder.
TEST(PortText, EveryFormGivesItsResultOrItsMessage) {
    const std::string empty = "cannot parse integer from empty string";
    const std::string digit = "invalid digit found in string";
    const std::string large = "number too large to fit in target type";
    const TextCase cases[] = {
        {"80", port(80, 80), ""},
        {"80/udp", port(80, 80, "udp"), ""},
        {"8080:80", port(80, 8080), ""},
        {"127.0.0.1:8080:80/tcp", port(80, 8080, "tcp", "127.0.0.1"), ""},
        {":8080:80", port(80, 8080, "tcp", ""), ""},
        {"80/", port(80, 80, ""), ""},
        {"+80", port(80, 80), ""},
        {"0080", port(80, 80), ""},
        {"0", port(0, 0), ""},
        {"65535", port(65535, 65535), ""},
        {"8080:", std::nullopt, empty},
        {"", std::nullopt, empty},
        {"/udp", std::nullopt, empty},
        {"80/tcp/x", std::nullopt, digit},
        {"1:2:3:4", std::nullopt, "invalid port format"},
        {"70000", std::nullopt, large},
        {"65536", std::nullopt, large},
        {"-80", std::nullopt, digit},
        {"+", std::nullopt, digit},
        {"++80", std::nullopt, digit},
        {"8 0", std::nullopt, digit},
        // The first fault from the left decides; the external port is read first.
        {"99999x", std::nullopt, large},
        {"8x:99999", std::nullopt, digit},
        {"1.2.3.4:x:80", std::nullopt, digit},
        // Not rendered yet: never a failure, the suffix kept.
        {"{{port}}", port(0, 0), ""},
        {"x:{{p}}", port(0, 0), ""},
        {"{{host}}:8080/udp", port(8080, 0, "udp"), ""},
        {"{{a}}:1:2", port(0, 0), ""},
        {"{{a/b}}:80", port(80, 0), ""},
        {"{{h}}:99999", port(0, 0), ""},
    };
    // Each failure prints the input text, and none of the checks is fatal, so one run shows every
    // form that went wrong.
    for (const TextCase& c : cases) {
        if (c.result) {
            EXPECT_EQ(parse_port_spec(c.text), *c.result) << c.text;
            continue;
        }
        // Reached only by cases without a result. A text that is read after all must be flagged by
        // hand, since nothing else in the block would fail.
        try {
            parse_port_spec(c.text);
            ADD_FAILURE() << c.text << " was read";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), c.error) << c.text;
        }
    }
}

TEST(PortText, LaunchRefusesAPortThatIsNotRendered) {
    // A fully rendered text gives the same kind of result at launch as it does through
    // parse_port_spec.
    EXPECT_EQ(parse_launch_port_spec("8080:80/udp"), port(80, 8080, "udp"));
    try {
        // parse_port_spec reads this same text as port(8080, 0, "udp"). A literal "0" also gives
        // zero ports, so the number alone cannot show that a placeholder was left, and launch has
        // to refuse the text itself.
        parse_launch_port_spec("{{host}}:8080/udp");
        FAIL();
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(),
                  "port `{{host}}:8080/udp` still holds an unrendered `{{...}}` placeholder: its value must be given "
                  "before the container is created");
    }
}

// The tail that follows "expected" in the type errors of both the YAML and the JSON reader, so a
// change of wording there is made once here.
const std::string kForms =
    R"(string "<bind>:<ext>:<int>[/proto]" or object {internal/int, external/ext, protocol/proto, bind})";

// One entry of the defaults' ports, read from YAML.
std::variant<TemplatePortSpec, std::string> yaml_entry(const std::string& entry) {
    std::string text =
        "template: {id: t, version: '1'}\n"
        "taxonomy: {kingdom: k, family: f, species: s, specimen: x}\n"
        "defaults:\n"
        "  image: i\n"
        "  ports:\n"
        "  - " + entry + "\n";
    // The variant holds the entry or the message. Callers name the alternative they expect, and
    // std::get throws if the other one came back.
    try {
        Template t = Template::from_yaml(text);
        return t.defaults.ports.at(0);
    } catch (const kl::Error& e) {
        return e.message();
    }
}

TEST(PortEntryYaml, ScalarsOfAnotherKindAreRefused) {
    struct Case {
        std::string entry;
        std::string message;
    };
    // A bare 8080 is an integer in YAML and is refused, so a lone port has to be quoted. The
    // message shows the resolved value and not the source text: 0x50 is reported as 80 and True as
    // true. A custom tag is refused as an enum even when the scalar behind it is quoted text.
    const Case cases[] = {
        {"8080", "invalid type: integer `8080`"},
        {"0x50", "invalid type: integer `80`"},
        {"80.5", "invalid type: floating point `80.5`"},
        {"", "invalid type: unit value"},
        {"~", "invalid type: unit value"},
        {"True", "invalid type: boolean `true`"},
        {"!!int 8080", "invalid type: integer `8080`"},
        {"!port 8080", "invalid type: enum"},
        {"!port '8080'", "invalid type: enum"},
        {"[80]", "invalid type: sequence"},
    };
    for (const Case& c : cases) {
        // An empty entry has no text to point at and is reported at column 4, right after the
        // dash. The others are reported at column 5, where their text begins.
        EXPECT_EQ(std::get<std::string>(yaml_entry(c.entry)),
                  "defaults.ports[0]: " + c.message + ", expected " + kForms + " at line 6 column " +
                      (c.entry.empty() ? "4" : "5"))
            << c.entry;
    }
    // The tag promises an integer the text cannot give, so this is a bad value and not a bad type,
    // and the list of accepted forms is left out.
    EXPECT_EQ(std::get<std::string>(yaml_entry("!!int eighty")),
              "defaults.ports[0]: invalid value: string \"eighty\", expected an integer at line 6 column 5");
    // A text of the right kind but the wrong shape keeps the message of the text parser, with the
    // path put before it and the position after it.
    EXPECT_EQ(std::get<std::string>(yaml_entry("'1:2:3:4'")),
              "defaults.ports[0]: invalid port format at line 6 column 5");
}

TEST(PortEntryYaml, TextsAndObjectsRead) {
    struct Case {
        std::string entry;
        TemplatePortSpec result;
    };
    // Several spellings lead to one field: container and int stand for internal, ext and published
    // for external. When two spellings of a field meet, as in internal 80 and container 81, the
    // later one is kept, and the unset external port follows it to 81. A null protocol is read as
    // the text "~", while a null bind means no address. Unknown keys are skipped whatever they
    // hold.
    const Case cases[] = {
        {"'8080'", port(8080, 8080)},
        {"!!str 8080", port(8080, 8080)},
        {"8080:80/udp", port(80, 8080, "udp")},
        {"'{{host}}:8080/udp'", port(8080, 0, "udp")},
        {"{container: 80}", port(80, 80)},
        {"{int: 80, ext: 8080, proto: udp, host_addr: 0.0.0.0}", port(80, 8080, "udp", "0.0.0.0")},
        {"{internal: 80, published: 8080, bind_addr: 10.0.0.1}", port(80, 8080, "tcp", "10.0.0.1")},
        {"{internal: 80, container: 81}", port(81, 81)},
        {"{internal: 80, protocol: ~}", port(80, 80, "~")},
        {"{internal: 80, bind: ~}", port(80, 80)},
        {"{internal: 80, other: [[deep]]}", port(80, 80)},
        {"{internal: 0x50, external: +8080}", port(80, 8080)},
    };
    for (const Case& c : cases) {
        auto got = yaml_entry(c.entry);
        // Fatal, because the next line reads the spec alternative. The streamed message is
        // evaluated only on failure, when the variant does hold the error text.
        ASSERT_TRUE(std::holds_alternative<TemplatePortSpec>(got)) << c.entry << ": " << std::get<std::string>(got);
        EXPECT_EQ(std::get<TemplatePortSpec>(got), c.result) << c.entry;
    }
}

TEST(PortEntryYaml, ObjectFormMessages) {
    // With no value to point at, the error names the entry itself and the column of its opening
    // brace.
    EXPECT_EQ(std::get<std::string>(yaml_entry("{external: 8080}")),
              "defaults.ports[0]: missing field `internal` at line 6 column 5");
    // A fault in a field adds the field to the path and points at the value: the brace is at
    // column 5, so the value after "internal: " starts at column 16.
    EXPECT_EQ(std::get<std::string>(yaml_entry("{internal: '80'}")),
              "defaults.ports[0].internal: invalid type: string \"80\", expected u16 at line 6 column 16");
    // Unlike bind, external may not be null. It has to be left out to take the internal port.
    EXPECT_EQ(std::get<std::string>(yaml_entry("{internal: 80, external: ~}")),
              "defaults.ports[0].external: invalid type: unit value, expected u16 at line 6 column 30");
    EXPECT_EQ(std::get<std::string>(yaml_entry("{internal: 65536}")),
              "defaults.ports[0].internal: invalid value: integer `65536`, expected u16 at line 6 column 16");
}

// The `ports` member of a server component object.
std::variant<std::vector<TemplatePortSpec>, std::string> json_ports(const std::string& ports) {
    // The text must be valid JSON, since a parse error from nlohmann is not a kl::Error and would
    // escape the catch below.
    try {
        return records::read_json_value<ComponentSpec>(nlohmann::json::parse(R"({"name": "w", "ports": )" + ports + "}"))
            .ports;
    } catch (const kl::Error& e) {
        return e.message();
    }
}

TEST(PortEntryJson, StringsAndObjectsOnly) {
    using Ports = std::vector<TemplatePortSpec>;
    EXPECT_EQ(std::get<Ports>(json_ports(R"(["8080:80", {"int": 53, "proto": "udp"}])")),
              (Ports{port(80, 8080), port(53, 53, "udp")}));
    // A null bind counts as no address, as it does in YAML.
    EXPECT_EQ(std::get<Ports>(json_ports(R"([{"internal": 80, "bind": null}])")), Ports{port(80, 80)});
    EXPECT_EQ(std::get<Ports>(json_ports("[]")), Ports{});
    // The JSON reader reports neither path nor position, so its messages are the bare core of the
    // YAML ones.
    EXPECT_EQ(std::get<std::string>(json_ports("[8080]")), "invalid type: integer `8080`, expected " + kForms);
    EXPECT_EQ(std::get<std::string>(json_ports("[null]")), "invalid type: null, expected " + kForms);
    EXPECT_EQ(std::get<std::string>(json_ports("[[80]]")), "invalid type: sequence, expected " + kForms);
    EXPECT_EQ(std::get<std::string>(json_ports(R"("80")")), "invalid type: string \"80\", expected a sequence");
    EXPECT_EQ(std::get<std::string>(json_ports(R"([{"internal": "80"}])")),
              "invalid type: string \"80\", expected u16");
    // Here the two readers part: YAML takes a null protocol as the text "~", JSON refuses it.
    EXPECT_EQ(std::get<std::string>(json_ports(R"([{"internal": 80, "protocol": null}])")),
              "invalid type: null, expected a string");
    // One bad entry fails the whole list, and the message does not say which entry it was.
    EXPECT_EQ(std::get<std::string>(json_ports(R"(["80", "1:2:3:4"])")), "invalid port format");
}

}  // namespace
}  // namespace kl::playbook
