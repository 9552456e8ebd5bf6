#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "wizard/inputs.hpp"

namespace {

using namespace kl::wizard;
using Names = std::vector<std::string>;

DeclaredValue v(auto x) { return DeclaredValue{x}; }

TEST(FlattenInputs, EmptyConfigGivesNothing) {
    EXPECT_TRUE(flatten_inputs(InputConfig{}).empty());
    const DeriveGraph g = build_derive_graph({});
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_TRUE(g.edges.empty());
}

TEST(FlattenInputs, TiersInOrderAndNamesByByteOrder) {
    InputConfig config;
    config.required["b"] = {};
    config.required["a"] = {};
    config.required["Z"] = {};
    config.advanced["c"] = {};
    config.optional["b"] = {};  // the same name in another map stays a second input
    const auto flat = flatten_inputs(config);
    ASSERT_EQ(flat.size(), 5u);
    const std::vector<std::pair<std::string, InputTier>> expected = {{"Z", InputTier::Required},
                                                                     {"a", InputTier::Required},
                                                                     {"b", InputTier::Required},
                                                                     {"b", InputTier::Optional},
                                                                     {"c", InputTier::Advanced}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(flat[i].name, expected[i].first);
        EXPECT_EQ(flat[i].tier, expected[i].second);
    }
    EXPECT_EQ(static_cast<int>(InputTier::Advanced), 2);
}

TEST(FlattenInputs, CopiesEveryFieldTheWizardReads) {
    InputDeclaration d;
    d.type = InputType::Password;
    d.help = "the help";
    d.derive = "${input.a}";
    d.validation = InputValidation{"^[a-z]+$", std::nullopt};
    d.secret = true;
    d.editable = false;
    d.condition = "${input.c}";
    InputConfig config;
    config.optional["x"] = d;
    const FlatInput f = flatten_inputs(config).at(0);
    EXPECT_EQ(f.type, InputType::Password);
    EXPECT_EQ(f.help, "the help");
    EXPECT_EQ(f.derive, "${input.a}");
    EXPECT_EQ(f.validation, (InputValidation{"^[a-z]+$", std::nullopt}));
    EXPECT_TRUE(f.secret);
    EXPECT_EQ(f.editable, false);
    EXPECT_EQ(f.when, "${input.c}");  // the condition stands in for a missing when
    EXPECT_EQ(f.default_value, std::nullopt);

    d.when = "${input.w}";
    config.optional["x"] = d;
    EXPECT_EQ(flatten_inputs(config).at(0).when, "${input.w}");
    config.optional["x"] = InputDeclaration{};
    EXPECT_EQ(flatten_inputs(config).at(0).when, std::nullopt);
    EXPECT_EQ(flatten_inputs(config).at(0).editable, std::nullopt);
}

TEST(FlattenInputs, DefaultsAndOptionsBecomeText) {
    const std::vector<std::pair<DeclaredValue, std::optional<std::string>>> cases = {
        {v(std::int64_t{8080}), "8080"},
        {v(std::int64_t{-3}), "-3"},
        {v(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {v(true), "true"},
        {v(std::string("word")), "word"},
        {v(nullptr), ""},
        {v(1.0), "1.0"},
        {v(0.5), "0.5"},
        {v(-0.0), "-0.0"},
        {v(1e21), "1e21"},
        {v(1.5e300), "1.5e300"},
        {v(1e-7), "1e-7"},
        {v(0.0001), "0.0001"},
        {v(1234567890123456.0), "1234567890123456.0"},
        {v(12345678901234567.0), "1.2345678901234568e16"},
        {v(std::numeric_limits<double>::infinity()), ".inf"},
        {v(-std::numeric_limits<double>::infinity()), "-.inf"},
        {v(std::nan("")), ".nan"},
        {v(DeclaredValue::Structured{}), std::nullopt},
    };
    for (const auto& [value, text] : cases) {
        InputConfig config;
        config.required["x"].default_value = value;
        EXPECT_EQ(flatten_inputs(config).at(0).default_value, text) << text.value_or("(none)");
    }
    InputConfig config;
    config.required["x"].options = {v(std::string("word")), v(std::int64_t{1}), v(nullptr),
                                    v(DeclaredValue::Structured{})};
    EXPECT_EQ(flatten_inputs(config).at(0).options, (Names{"word", "1", ""}));
}

struct RefCase {
    std::string text;
    Names names;
};

void PrintTo(const RefCase& c, std::ostream* os) { *os << c.text; }

class CollectInputRefs : public ::testing::TestWithParam<RefCase> {};

TEST_P(CollectInputRefs, FindsReferencedNames) { EXPECT_EQ(collect_input_refs(GetParam().text), GetParam().names); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CollectInputRefs,
    ::testing::Values(RefCase{"", {}}, RefCase{"no refs", {}},
                      RefCase{"${input.a} ${input.b} ${input.a}", {"a", "b"}},
                      RefCase{"${  input.host_name}", {"host_name"}},
                      RefCase{"${\t\n\f\rinput.x}", {"x"}},
                      RefCase{"${input.db.host}", {"db"}},
                      RefCase{"${input.}", {}},
                      RefCase{"${input.}${input.z}", {"z"}},
                      RefCase{"$ {input.a}", {}},
                      RefCase{"{input.a}", {}},
                      RefCase{"${inputs.a}", {}},
                      RefCase{"${Input.a}", {}},
                      RefCase{"${input", {}},
                      RefCase{"${input.a", {"a"}},
                      RefCase{"${concat(input.a)}", {}},
                      RefCase{"${'${input.q}'}", {"q"}},
                      RefCase{"$${input.a9_Z-x}", {"a9_Z"}}));

FlatInput derived(std::string name, std::optional<std::string> derive = std::nullopt) {
    FlatInput f;
    f.name = std::move(name);
    f.derive = std::move(derive);
    return f;
}

TEST(BuildDeriveGraph, OneEdgePerDistinctReference) {
    const std::vector<FlatInput> inputs = {derived("a"), derived("b", "${input.a}-${input.a}"),
                                           derived("c", "${input.a}${input.zz}"), derived("d", "${input.d}"),
                                           derived("b")};
    const DeriveGraph g = build_derive_graph(inputs);
    EXPECT_EQ(g.nodes, (Names{"a", "b", "c", "d", "b"}));
    const std::vector<std::pair<std::string, std::string>> edges = {{"b", "a"}, {"c", "a"}, {"c", "zz"}, {"d", "d"}};
    EXPECT_EQ(g.edges, edges);
}

TEST(BuildDeriveGraph, SameNameTwiceDoesNotRepeatAnEdge) {
    const DeriveGraph g = build_derive_graph({derived("x", "${input.a}"), derived("x", "${input.a} ${input.b}")});
    const std::vector<std::pair<std::string, std::string>> edges = {{"x", "a"}, {"x", "b"}};
    EXPECT_EQ(g.edges, edges);
}

}  // namespace
