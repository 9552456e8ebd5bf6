/*
 * Checks how declared inputs, the answers given so far and an evaluation context become a wizard
 * plan. Values are seeded from answers, then defaults; derive texts are evaluated in dependency
 * order, and the when conditions see their results. Visibility then decides what is required, and
 * the required values decide whether the plan is complete. A broken derive graph gives an error in
 * place of a plan, while a single expression that fails only leaves its item unset or hidden.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "eval/context.hpp"
#include "wizard/plan.hpp"

namespace {

using namespace kl::wizard;
using Names = std::vector<std::string>;

// Inputs are Required unless a test says otherwise, so one left visible and empty makes its plan
// incomplete.
FlatInput input(std::string name, InputTier tier = InputTier::Required) {
    FlatInput f;
    f.name = std::move(name);
    f.tier = tier;
    return f;
}

// The with_ helpers take the input by value and return the changed copy, so calls can be nested to
// build one declaration in a single expression.
FlatInput with_derive(FlatInput f, std::string derive) {
    f.derive = std::move(derive);
    return f;
}

FlatInput with_default(FlatInput f, std::string value) {
    f.default_value = std::move(value);
    return f;
}

FlatInput with_when(FlatInput f, std::string when) {
    f.when = std::move(when);
    return f;
}

WizardPlan plan_of(const std::vector<FlatInput>& inputs, const std::map<std::string, std::string>& answers = {},
                   const kl::eval::EvalContext& ctx = {}) {
    PlanResult r = build_wizard_plan(inputs, answers, ctx);
    // The streamed message is evaluated only when the expectation fails, so the empty error is not
    // read on success. A failure here does not stop the test, hence the empty plan as a fallback
    // below.
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    return r.plan.value_or(WizardPlan{});
}

// Returns the first item of that name, so for a name declared twice the later item has to be
// reached by index. The reference points into the plan, which must outlive it. The exception for a
// missing name fails the test that asked.
const WizardItem& item(const WizardPlan& plan, const std::string& name) {
    for (const auto& i : plan.items) {
        if (i.name == name) return i;
    }
    throw std::runtime_error("no item " + name);
}

TEST(WizardPlan, NoInputsIsCompleteAndEmpty) {
    const WizardPlan plan = plan_of({});
    EXPECT_TRUE(plan.groups.empty());
    EXPECT_TRUE(plan.items.empty());
    EXPECT_TRUE(plan.complete);
    EXPECT_EQ(plan.engine_version, "3.1");
    EXPECT_EQ(plan.plan_id, "");
}

TEST(WizardPlan, SeedsFromAnswersThenDefaults) {
    // The answer for a wins over its default, and the one for zz, which no input declares, is
    // passed over without an error.
    const WizardPlan plan = plan_of({with_default(input("a"), "da"), with_default(input("b"), "db"), input("c")},
                                    {{"a", "answer"}, {"zz", "ignored"}});
    EXPECT_EQ(item(plan, "a").value, "answer");
    EXPECT_EQ(item(plan, "a").source, ValueSource::Answer);
    EXPECT_EQ(item(plan, "b").value, "db");
    EXPECT_EQ(item(plan, "b").source, ValueSource::Default);
    EXPECT_EQ(item(plan, "c").value, "");
    EXPECT_EQ(item(plan, "c").source, ValueSource::Unset);
    EXPECT_FALSE(plan.complete);  // c is required, visible and empty
}

TEST(WizardPlan, DerivedValuesAndTheirSources) {
    kl::eval::EvalContext ctx;
    // The derive texts read name from the context, not from an answer: `${input.name}_db` becomes
    // shop_db.
    ctx.inputs = {{"name", "shop"}};
    const std::vector<FlatInput> inputs = {
        input("name"),
        with_derive(input("db_name"), "${input.name}_db"),
        with_derive(with_default(input("empty"), "kept?"), "${''}"),
        with_derive(input("broken"), "${input.nope_not_in_context}x"),
        with_derive(input("answered"), "${input.name}"),
    };
    // broken refers to an undeclared input; keep the graph sound by declaring it.
    std::vector<FlatInput> all = inputs;
    all.push_back(input("nope_not_in_context", InputTier::Optional));
    const WizardPlan plan = plan_of(all, {{"answered", "mine"}}, ctx);

    EXPECT_EQ(item(plan, "db_name").value, "shop_db");
    EXPECT_EQ(item(plan, "db_name").source, ValueSource::Derived);
    EXPECT_EQ(item(plan, "db_name").derived_from, Names{"name"});

    // An empty result drops the default too.
    EXPECT_EQ(item(plan, "empty").value, "");
    EXPECT_EQ(item(plan, "empty").source, ValueSource::Unset);

    // The reference is declared, so the graph is sound, but the context holds no value for it. The
    // derive fails on its own, without ending the plan, and derived_from stays empty because
    // nothing was derived.
    EXPECT_EQ(item(plan, "broken").value, "");
    EXPECT_EQ(item(plan, "broken").source, ValueSource::Unset);
    EXPECT_TRUE(item(plan, "broken").derived_from.empty());

    // An answer takes precedence over a derive text: the value would otherwise be shop, and no
    // origin is listed for it.
    EXPECT_EQ(item(plan, "answered").value, "mine");
    EXPECT_EQ(item(plan, "answered").source, ValueSource::Answer);
    EXPECT_TRUE(item(plan, "answered").derived_from.empty());
}

TEST(WizardPlan, DeriveOfADeriveSeesTheEarlierDerivedValue) {
    // c derives from b, b from a; listed so that c comes first.
    kl::eval::EvalContext ctx;
    ctx.inputs = {{"a", "x"}};
    const std::vector<FlatInput> inputs = {with_derive(input("c"), "${input.b}-c"),
                                           with_derive(input("b"), "${input.a}-b"), input("a")};
    // Evaluation follows the dependencies, not the list: a is x in the context, so b becomes x-b,
    // and c, reading that result, becomes x-b-c. In list order c would find no value for b.
    const WizardPlan plan = plan_of(inputs, {}, ctx);
    EXPECT_EQ(item(plan, "b").value, "x-b");
    EXPECT_EQ(item(plan, "c").value, "x-b-c");
    EXPECT_EQ(item(plan, "c").source, ValueSource::Derived);
    // Only the direct reference is listed; a, reached through b, is not.
    EXPECT_EQ(item(plan, "c").derived_from, Names{"b"});
    // The caller's context is left as it was.
    EXPECT_EQ(ctx.inputs.size(), 1u);
}

TEST(WizardPlan, GraphErrorsStopThePlan) {
    // Each input waits for the other, so no order exists and no partial plan is handed back.
    const auto cycle = build_wizard_plan(
        {with_derive(input("a"), "${input.b}"), with_derive(input("b"), "${input.a}")}, {}, {});
    ASSERT_TRUE(cycle.error.has_value());
    EXPECT_FALSE(cycle.plan.has_value());
    EXPECT_EQ(cycle.error->message(), "dependency cycle among derived inputs: a -> b -> a");

    const auto unknown = build_wizard_plan({with_derive(input("a"), "${input.ghost}")}, {}, {});
    ASSERT_TRUE(unknown.error.has_value());
    EXPECT_EQ(unknown.error->message(), "unknown input `ghost` referenced in `a`");
}

TEST(WizardPlan, GroupsByNamePrefix) {
    // The group is the part of the name before the underscore. A name without one, or with nothing
    // before it, such as _secret, goes to general. Groups are numbered as they first appear, so
    // hostname makes general the second, and positions count within a group: db_port is third in
    // the list but has position 1 in db.
    const WizardPlan plan = plan_of({input("db_host"), input("hostname"), input("db_port"), input("_secret"),
                                     input("plain"), input("ßig_one"), input("a_")});
    // The sizes are asserted first because the loops below index the plan by the length of the
    // expected list.
    ASSERT_EQ(plan.groups.size(), 4u);
    // The label is the id with its first letter in upper case. This works on whole characters, not
    // bytes: the capital of ß is SS, which gives SSig.
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>> groups = {
        {"db", "Db", 0}, {"general", "General", 1}, {"ßig", "SSig", 2}, {"a", "A", 3}};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(plan.groups[i].id, std::get<0>(groups[i]));
        EXPECT_EQ(plan.groups[i].label, std::get<1>(groups[i]));
        EXPECT_EQ(plan.groups[i].order, std::get<2>(groups[i]));
        EXPECT_FALSE(plan.groups[i].collapsed);
    }
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>> items = {
        {"db_host", "db", 0}, {"hostname", "general", 0}, {"db_port", "db", 1}, {"_secret", "general", 1},
        {"plain", "general", 2}, {"ßig_one", "ßig", 0}, {"a_", "a", 0}};
    ASSERT_EQ(plan.items.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(plan.items[i].name, std::get<0>(items[i]));
        EXPECT_EQ(plan.items[i].group, std::get<1>(items[i]));
        EXPECT_EQ(plan.items[i].position, std::get<2>(items[i]));
    }
}

TEST(WizardPlan, VisibilityRequiredAndCompleteness) {
    kl::eval::EvalContext ctx;
    // These are values a condition treats as false or true. Case and surrounding blanks do not
    // count, so " Null " hides an input just as null would.
    ctx.inputs = {{"mode", "off"}, {"on", "yes"}, {"unset", " Null "}};
    const std::vector<FlatInput> inputs = {
        with_when(input("hidden_req"), "${input.mode}"),          // "off": hidden, so not required
        with_when(input("null_req"), "${input.unset}"),           // null in any case: hidden
        with_when(input("broken_req"), "${input.nope}"),          // fails: hidden
        with_when(input("shown_req"), " ${input.on} "),           // truthy
        with_when(input("opt_empty", InputTier::Optional), "1"),  // optional: never required
        with_default(input("filled"), "v"),
    };
    // No graph error arises although nope is declared nowhere: unlike a derive text, a when text
    // adds no edges to the graph.
    WizardPlan plan = plan_of(inputs, {}, ctx);
    EXPECT_FALSE(item(plan, "hidden_req").visible);
    EXPECT_FALSE(item(plan, "hidden_req").required);
    EXPECT_FALSE(item(plan, "null_req").visible);
    EXPECT_FALSE(item(plan, "broken_req").visible);
    EXPECT_TRUE(item(plan, "shown_req").visible);
    EXPECT_TRUE(item(plan, "shown_req").required);
    EXPECT_TRUE(item(plan, "opt_empty").visible);
    EXPECT_FALSE(item(plan, "opt_empty").required);
    EXPECT_TRUE(item(plan, "filled").visible);
    EXPECT_TRUE(item(plan, "filled").required);
    EXPECT_FALSE(plan.complete);  // shown_req is empty

    // One answer is enough. The three hidden inputs and opt_empty are still empty, but only
    // visible, required items are counted.
    plan = plan_of(inputs, {{"shown_req", "given"}}, ctx);
    EXPECT_TRUE(plan.complete);
}

TEST(WizardPlan, ConditionsSeeDerivedValues) {
    // The context is empty here, so flag and other can get their values only from their derive
    // texts; a is hidden by no and b shown by yes.
    const std::vector<FlatInput> inputs = {with_derive(input("flag"), "${'no'}"),
                                           with_derive(input("other"), "${'yes'}"),
                                           with_when(input("a"), "${input.flag}"),
                                           with_when(input("b"), "${input.other}")};
    const WizardPlan plan = plan_of(inputs);
    EXPECT_FALSE(item(plan, "a").visible);
    EXPECT_TRUE(item(plan, "b").visible);
}

TEST(WizardPlan, ANameDeclaredTwiceTakesTheLaterDeclaration) {
    // The same name in two tiers: both stay items in list order and count as
    // group members, but the state and fields come from the later one.
    FlatInput first = with_default(input("db_a"), "first");
    first.help = "first help";
    FlatInput later = with_default(input("db_a", InputTier::Optional), "later");
    later.help = "later help";
    const WizardPlan plan = plan_of({first, input("db_b"), later});
    ASSERT_EQ(plan.items.size(), 3u);
    // Name, position in the group, value and required. The two db_a entries keep positions 0 and 2
    // with db_b between them, yet both show the value and tier of the later declaration.
    const std::vector<std::tuple<std::string, std::uint32_t, std::string, bool>> expected = {
        {"db_a", 0, "later", false}, {"db_b", 1, "", true}, {"db_a", 2, "later", false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const WizardItem& it = plan.items[i];
        EXPECT_EQ(it.name, std::get<0>(expected[i]));
        EXPECT_EQ(it.position, std::get<1>(expected[i]));
        EXPECT_EQ(it.value, std::get<2>(expected[i]));
        EXPECT_EQ(it.required, std::get<3>(expected[i]));  // db_a is optional by its later declaration
    }
    EXPECT_EQ(plan.items[0].help, "later help");
    EXPECT_EQ(plan.items[0].source, ValueSource::Default);
}

TEST(WizardPlan, ItemsCopyTheDeclaration) {
    FlatInput in = input("x");
    in.options = {"a", "b"};
    in.help = "help";
    in.validation = InputValidation{"^a$", "must be a"};
    in.secret = true;
    in.type = InputType::Select;
    FlatInput locked = input("y");
    locked.editable = false;
    FlatInput open = input("z");
    open.editable = true;
    // The three inputs cover editable left unset, set to false and set to true.
    const WizardPlan plan = plan_of({in, locked, open});
    const WizardItem& x = item(plan, "x");
    EXPECT_EQ(x.options, (Names{"a", "b"}));
    EXPECT_EQ(x.help, "help");
    EXPECT_EQ(x.validation, (InputValidation{"^a$", "must be a"}));
    EXPECT_TRUE(x.secret);
    EXPECT_EQ(x.type, InputType::Select);
    EXPECT_TRUE(x.editable);  // absent means editable
    EXPECT_FALSE(item(plan, "y").editable);
    EXPECT_TRUE(item(plan, "z").editable);
}

}  // namespace
