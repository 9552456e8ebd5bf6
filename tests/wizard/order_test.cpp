/*
 * Checks that a derive graph is either put in order or refused with its first problem. An edge
 * names the dependent input first and its dependency second, and the order places a dependency
 * ahead of what needs it. The check alone and the ordering must agree: on a sound graph neither
 * reports an error, and on an unsound one both give the same message.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "wizard/order.hpp"

namespace {

using namespace kl::wizard;
using Names = std::vector<std::string>;

struct GraphCase {
    std::string title;
    DeriveGraph graph;
    Names order;          // when sound
    std::string failure;  // else the message
};

// GoogleTest finds this through the argument's namespace and prints the title on a failure instead
// of the struct's raw bytes.
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.title; }

class OrdersGraph : public ::testing::TestWithParam<GraphCase> {};

TEST_P(OrdersGraph, OrderOrFirstProblem) {
    const auto& c = GetParam();
    const auto checked = check_derive_graph(c.graph);
    const auto ordered = order_derived_inputs(c.graph);
    if (c.failure.empty()) {
        EXPECT_FALSE(checked.has_value()) << checked->message();
        ASSERT_FALSE(ordered.error.has_value()) << ordered.error->message();
        EXPECT_EQ(ordered.order, c.order);
    } else {
        // The assertions end the test when an error is absent, since reading an empty optional is
        // undefined.
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(checked->message(), c.failure);
        ASSERT_TRUE(ordered.error.has_value());
        EXPECT_EQ(ordered.error->message(), c.failure);
        EXPECT_TRUE(ordered.order.empty());
    }
}

// Inputs come out in node order, preceded by the dependencies they still lack: with b needing c,
// the nodes a, b, c give a, c, b. An unknown name is reported ahead of a cycle even when its edge
// comes later. A cycle's message starts at the input the walk comes back to, so a tail leading
// into it, such as t, is left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrdersGraph,
    ::testing::ValuesIn(std::vector<GraphCase>{
        GraphCase{"empty", {}, {}, ""},
        GraphCase{"no edges", {{"c", "a", "b"}, {}}, {"c", "a", "b"}, ""},
        GraphCase{"b from c", {{"a", "b", "c"}, {{"b", "c"}}}, {"a", "c", "b"}, ""},
        GraphCase{"diamond", {{"d", "b", "c", "a"}, {{"d", "b"}, {"d", "c"}, {"b", "a"}, {"c", "a"}}},
                  {"a", "b", "c", "d"}, ""},
        GraphCase{"chain", {{"x", "y", "z"}, {{"x", "y"}, {"y", "z"}}}, {"z", "y", "x"}, ""},
        GraphCase{"two unknown, earlier edge wins",
                  {{"a", "b"}, {{"a", "nope1"}, {"b", "nope2"}}}, {}, "unknown input `nope1` referenced in `a`"},
        GraphCase{"unknown before a cycle elsewhere",
                  {{"a", "b", "c"}, {{"a", "b"}, {"b", "a"}, {"c", "ghost"}}}, {},
                  "unknown input `ghost` referenced in `c`"},
        GraphCase{"two-cycle", {{"a", "b"}, {{"a", "b"}, {"b", "a"}}}, {},
                  "dependency cycle among derived inputs: a -> b -> a"},
        GraphCase{"two-cycle found from the later root", {{"b", "a"}, {{"a", "b"}, {"b", "a"}}}, {},
                  "dependency cycle among derived inputs: b -> a -> b"},
        GraphCase{"self", {{"x"}, {{"x", "x"}}}, {}, "dependency cycle among derived inputs: x -> x"},
        GraphCase{"three", {{"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}}, {},
                  "dependency cycle among derived inputs: a -> b -> c -> a"},
        GraphCase{"cycle behind a tail", {{"t", "a", "b"}, {{"t", "a"}, {"a", "b"}, {"b", "a"}}}, {},
                  "dependency cycle among derived inputs: a -> b -> a"},
        GraphCase{"finished nodes are not a cycle",
                  {{"a", "b", "c"}, {{"a", "c"}, {"b", "c"}, {"b", "a"}}}, {"c", "a", "b"}, ""}}));

TEST(OrderDerivedInputs, DuplicateNameKeepsBothEntries) {
    // The later position of a name carries its dependencies.
    const DeriveGraph g{{"a", "b", "a"}, {{"a", "b"}}};
    // The first a comes out at once without dependencies, then b, then the later a, whose edge to
    // b is met by then.
    const auto r = order_derived_inputs(g);
    ASSERT_FALSE(r.error.has_value());
    EXPECT_EQ(r.order, (Names{"a", "b", "a"}));
}

TEST(WizardErrors, TravelInTheErrorChain) {
    WizardError e;
    e.kind = WizardError::Kind::UnknownInput;
    e.input = "x";
    e.referenced_in = "y";
    const kl::Error err = e.to_error();
    EXPECT_EQ(err.message(), "unknown input `x` referenced in `y`");
    // The typed error stays reachable as a payload, so its fields can be read without parsing the
    // message.
    ASSERT_NE(err.payload<WizardError>(), nullptr);
    EXPECT_EQ(err.payload<WizardError>()->input, "x");
}

}  // namespace
