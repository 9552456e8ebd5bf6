/*
 * Checks how `${input.name}` references are found in a text and turned into the edges of a graph
 * between inputs. An edge pairs the input whose derive text holds the reference with the name it
 * refers to. The graph is recorded without being judged: undeclared names, self-references and
 * repeated nodes all stay in.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "wizard/inputs.hpp"

namespace {

using namespace kl::wizard;
using Names = std::vector<std::string>;

TEST(BuildDeriveGraph, NoInputsNoGraph) {
    const DeriveGraph g = build_derive_graph({});
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_TRUE(g.edges.empty());
}

struct RefCase {
    std::string text;
    Names names;
};

void PrintTo(const RefCase& c, std::ostream* os) { *os << c.text; }

class CollectInputRefs : public ::testing::TestWithParam<RefCase> {};

TEST_P(CollectInputRefs, FindsReferencedNames) { EXPECT_EQ(collect_input_refs(GetParam().text), GetParam().names); }

// A name is a run of letters, digits and underscores, so `a9_Z-x` yields a9_Z and `db.host` yields
// db; a missing closing brace does no harm. Only whitespace may stand between `${` and `input.`,
// which is why the reference inside concat is not seen.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectInputRefs,
    ::testing::ValuesIn(std::vector<RefCase>{RefCase{"", {}}, RefCase{"no refs", {}},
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
                      RefCase{"$${input.a9_Z-x}", {"a9_Z"}}}));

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
    // The repeated reference in b gives one edge, and zz gives one though no input declares it;
    // the second b has no derive text and adds only a node.
    const std::vector<std::pair<std::string, std::string>> edges = {{"b", "a"}, {"c", "a"}, {"c", "zz"}, {"d", "d"}};
    EXPECT_EQ(g.edges, edges);
}

// Repeats are dropped across declarations too: the second x refers to a and b, but only its edge
// to b is new.
TEST(BuildDeriveGraph, SameNameTwiceDoesNotRepeatAnEdge) {
    const DeriveGraph g = build_derive_graph({derived("x", "${input.a}"), derived("x", "${input.a} ${input.b}")});
    const std::vector<std::pair<std::string, std::string>> edges = {{"x", "a"}, {"x", "b"}};
    EXPECT_EQ(g.edges, edges);
}

}  // namespace
