/*
 * Reads a small nested record from YAML, checks the values that arrive, then prints it again as
 * YAML and JSON. Three faulty documents follow: an unknown key, a number outside its field's range
 * and a float where an integer belongs. Their error texts go to standard output and are not
 * compared with an expected text.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "records/record.hpp"

namespace smoke {
enum class Kind { http, tcp };
KL_ENUM(Kind, "Kind", {Kind::http, "http"}, {Kind::tcp, "tcp"});

struct Inner {
    std::string id;
    std::optional<Kind> kind;
};
KL_RECORD(Inner, "Inner", KL_FIELD("id", id), KL_FIELD("kind", kind), KL_REJECT_UNKNOWN);

struct Outer {
    std::string name;
    std::uint16_t port = 80;
    bool on = false;
    std::vector<Inner> items;
    std::map<std::string, std::string> labels;
};
KL_RECORD(Outer, "Outer", KL_FIELD("name", name), KL_FIELD("port", port).with_default(),
          KL_FIELD("on", on).with_default(), KL_FIELD("items", items).with_default(),
          KL_FIELD("labels", labels).with_default());
}  // namespace smoke

TEST(Smoke, Basic) {
    using namespace kl::records;
    auto o = read_yaml<smoke::Outer>("name: x\nport: 8080\nitems:\n- id: a\n  kind: tcp\nlabels: {b: c}\n");
    EXPECT_EQ(o.name, "x");
    EXPECT_EQ(o.port, 8080);
    ASSERT_EQ(o.items.size(), 1u);
    EXPECT_EQ(o.items[0].kind, smoke::Kind::tcp);
    std::string y = to_yaml(o);
    std::cout << y << to_json(o) << "\n";
    try {
        // `bad` is not a key of Inner, whose record is declared with KL_REJECT_UNKNOWN.
        read_yaml<smoke::Outer>("name: x\nitems:\n- id: a\n  bad: 1\n");
    } catch (const kl::Error& e) {
        std::cout << e.message() << "\n";
    }
    try {
        // A 16-bit unsigned port ends at 65535, so 70000 does not fit.
        read_yaml<smoke::Outer>("name: x\nport: 70000\n");
    } catch (const kl::Error& e) {
        std::cout << e.message() << "\n";
    }
    try {
        // The value is whole, but it is written as a float.
        read_json<smoke::Outer>("{\"name\": \"x\",\n \"port\": 8080.0}");
    } catch (const kl::Error& e) {
        std::cout << e.message() << "\n";
    }
}
