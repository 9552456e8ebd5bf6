// Choosing the one provider asset for a need among the running candidates,
// and the texts of every way that choice can fail.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "deploy/needs/asset_registry.hpp"

using namespace kl::deploy::needs;

namespace {

// The arguments run uid, species, name. All assets share one container id, as no expected result
// here depends on it.
DiscoveredAsset asset(std::string uid, std::string species, std::string name) {
    DiscoveredAsset a;
    a.container_name = std::move(name);
    a.container_id = "0123456789ab";
    a.species = std::move(species);
    a.uid = std::move(uid);
    return a;
}

// In candidate order (uid, then container name), as list_assets gives them.
const std::vector<DiscoveredAsset> kRunning = {
    asset("m1", "mysql", "db-a"),   asset("m2", "mysql", "db-b"),  asset("r1", "redis", "cache"),
    asset("x1", "mariadb", "maria"),
};

// A choice sets only `uid` and a failure only `error`. Both stay empty when no option is served,
// which is an ordinary result and not an error.
struct Outcome {
    std::optional<std::string> uid;  // the chosen candidate
    std::string error;               // or the failure's text
};

// Turns a thrown failure into text so that choices and failures fit one table. The class is fixed
// to `database`, which is why that word appears in the ambiguity message and its `--need` hint.
Outcome choose(const std::vector<DiscoveredAsset>& candidates, const std::vector<std::string>& options,
               const std::optional<std::string>& pin) {
    try {
        auto chosen = select_asset(candidates, "database", options, pin);
        return {chosen ? std::optional(chosen->uid) : std::nullopt, {}};
    } catch (const kl::Error& e) {
        // Also checks that the error carries the typed payload, so matching text alone is not
        // enough.
        EXPECT_NE(e.payload<AssetMatchError>(), nullptr) << e.message();
        return {std::nullopt, e.message()};
    }
}

}  // namespace

// Without a pin, options are tried in their given order and the first one with a running candidate
// settles the result. With a pin, the uid is looked up among the candidates and its species must
// then be one of the options, whatever their order.
TEST(AssetSelection, TheFirstServedOptionDecidesAndAPinMustHold) {
    using Options = std::vector<std::string>;
    const std::string ambiguous_mysql =
        "[ambiguous_asset_match] class `database` option `mysql` matched 2 candidates, refusing to guess: "
        "m1 (db-a), m2 (db-b) — disambiguate with `--need database=<uid>`";
    struct Case {
        const char* what;
        std::vector<DiscoveredAsset> candidates;
        Options options;
        std::optional<std::string> pin;
        Outcome expected;
    };
    // In the first row m1 and m2 both serve `mysql`, so the choice fails even though `mariadb`
    // would give x1 alone: an ambiguous option does not fall through to the next. With only r1 and
    // x1 running, `mysql` has no candidate and x1 is chosen. An empty option list chooses nothing
    // without a pin, yet turns down a pin that is running.
    const Case cases[] = {
        {"two of the first option, a later one running too", kRunning, {"mysql", "mariadb"}, {}, {{}, ambiguous_mysql}},
        {"only the later option runs", {kRunning[2], kRunning[3]}, {"mysql", "mariadb"}, {}, {"x1", ""}},
        {"an option nobody serves is passed over", kRunning, {"postgres", "redis"}, {}, {"r1", ""}},
        {"no option served", kRunning, {"postgres"}, {}, {{}, ""}},
        {"no options", kRunning, {}, {}, {{}, ""}},
        {"nothing running", {}, {"mysql"}, {}, {{}, ""}},
        {"a pin settles the ambiguity", kRunning, {"mysql"}, "m2", {"m2", ""}},
        {"a pin to any accepted option", kRunning, {"mysql", "mariadb"}, "x1", {"x1", ""}},
        {"a pin of the wrong species", kRunning, {"mysql"}, "r1",
         {{}, "[asset_pin_species_not_allowed] pin `r1` has species `redis`, which is not in options [\"mysql\"]"}},
        {"no options reject every pin", kRunning, {}, "m1",
         {{}, "[asset_pin_species_not_allowed] pin `m1` has species `mysql`, which is not in options []"}},
        {"a pin several options long", kRunning, {"mysql", "postgres"}, "r1",
         {{}, "[asset_pin_species_not_allowed] pin `r1` has species `redis`, which is not in options "
              "[\"mysql\", \"postgres\"]"}},
        {"a pin that runs nowhere", kRunning, {"mysql"}, "gone",
         {{}, "[asset_pin_not_found] pin `gone` not found among running candidates: [m1, m2, r1, x1]"}},
        {"a pin with nothing running", {}, {"mysql"}, "m1",
         {{}, "[asset_pin_not_found] pin `m1` not found among running candidates: []"}},
        {"a pin is compared exactly", kRunning, {"mysql"}, "M1",
         {{}, "[asset_pin_not_found] pin `M1` not found among running candidates: [m1, m2, r1, x1]"}},
    };
    for (const auto& c : cases) {
        const Outcome got = choose(c.candidates, c.options, c.pin);
        // Uid and error are both compared, so a row that expects a choice also proves there was no
        // failure, and the reverse.
        EXPECT_EQ(got.uid, c.expected.uid) << c.what;
        EXPECT_EQ(got.error, c.expected.error) << c.what;
    }
}

// The candidates of an ambiguity and the uids of a missing pin are listed
// sorted, whatever order the caller's list has.
TEST(AssetSelection, ListsInMessagesAreSorted) {
    // The uids are given as b, a, c, so a message that kept the caller's order would not match.
    const std::vector<DiscoveredAsset> shuffled = {asset("b", "mysql", "z"), asset("a", "mysql", "y"),
                                                   asset("c", "redis", "x")};
    EXPECT_EQ(choose(shuffled, {"mysql"}, {}).error,
              "[ambiguous_asset_match] class `database` option `mysql` matched 2 candidates, refusing to guess: "
              "a (y), b (z) — disambiguate with `--need database=<uid>`");
    // The list covers every running candidate and not just the accepted species: c is a redis
    // asset although only `mysql` is allowed.
    EXPECT_EQ(choose(shuffled, {"mysql"}, "q").error,
              "[asset_pin_not_found] pin `q` not found among running candidates: [a, b, c]");
}

// Builds the errors directly, without a listing, to pin down the fixed prefix each kind puts
// before its detail.
TEST(AssetMatchErrors, ListingFailuresHaveTheirTexts) {
    using Kind = AssetMatchError::Kind;
    const std::tuple<Kind, std::string, std::string> cases[] = {
        {Kind::docker_command, "spawn failed: No such file or directory",
         "docker command failed: spawn failed: No such file or directory"},
        {Kind::docker_ps_parse, "line 3: syntax error", "failed to parse docker ps output: line 3: syntax error"},
        {Kind::missing_label, "qvr.labels/uid", "missing required label: qvr.labels/uid"},
    };
    for (const auto& [kind, detail, text] : cases) {
        const kl::Error e = AssetMatchError::listing(kind, detail).to_error();
        // The chain must hold exactly one text, so the detail is not repeated as a separate cause.
        EXPECT_EQ(e.chain(), std::vector<std::string>{text});
        // Guards the dereference on the next line.
        ASSERT_NE(e.payload<AssetMatchError>(), nullptr);
        EXPECT_EQ(e.payload<AssetMatchError>()->kind, kind);
    }
}
