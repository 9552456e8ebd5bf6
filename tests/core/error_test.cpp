/*
 * Checks how an error's chain of messages grows, outermost first, and how it is printed. The
 * report puts causes on lines of their own, while the chain text joins them with colons. Adding
 * context must lose neither the inner messages nor the typed payload thrown with them.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/support.hpp"

namespace {

// Messages are listed outermost first, so the error starts from the last one and is wrapped
// backwards. The list needs at least one message, since the last is read unconditionally.
kl::Error chain_of(std::initializer_list<const char*> msgs) {
    auto it = msgs.end();
    kl::Error e(*--it);
    while (it != msgs.begin()) e.context(*--it);
    return e;
}

TEST(ErrorReport, FormsByNumberOfCauses) {
    struct Case {
        kl::Error err;
        std::string want;
    };
    // A single cause has no number; from two on they count from 0. Continuation lines align with
    // the cause's text: four spaces alone, seven after a number.
    std::vector<Case> cases = {
        {chain_of({"A"}), "Error: A\n"},
        {chain_of({"A", "B"}), "Error: A\n\nCaused by:\n    B\n"},
        {chain_of({"A", "B", "C"}), "Error: A\n\nCaused by:\n    0: B\n    1: C\n"},
        {chain_of({"A", "B\nmore"}), "Error: A\n\nCaused by:\n    B\n    more\n"},
        {chain_of({"A", "B", "C\nmore"}), "Error: A\n\nCaused by:\n    0: B\n    1: C\n       more\n"},
        // Outside text in a message is escaped line by line; the report's
        // lines and the message's own line breaks stay.
        {chain_of({"no `x\x1b[2J\xe2\x80\xae`", "inst\xc3\xa2ncia\r\nline\x1b]8;;u\x07"}),
         "Error: no `x\\u{1b}[2J\\u{202e}`\n\nCaused by:\n    inst\xc3\xa2ncia\\r\n    line\\u{1b}]8;;u\\u{7}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::format_error_report(c.err), c.want);
}

TEST(ErrorReport, ChainTextPutsEveryCauseOnOneLine) {
    EXPECT_EQ(kl::chain_text(chain_of({"A"})), "A");
    EXPECT_EQ(kl::chain_text(chain_of({"gravando x", "Failed to write y", "No space left on device"})),
              "gravando x: Failed to write y: No space left on device");
    // An empty message still keeps its place and its separator.
    EXPECT_EQ(kl::chain_text(chain_of({"", "B"})), ": B");
}

TEST(ErrorContext, WithContextAddsOuterMessageAndKeepsPayload) {
    struct Code {
        int value;
    };
    try {
        kl::with_context("outer", [] {
            kl::with_context("middle", [] { throw kl::Error::with_payload("inner", Code{7}); });
        });
        FAIL() << "expected a throw";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
        // The payload is looked up by its type, through both layers of context.
        ASSERT_NE(e.payload<Code>(), nullptr);
        EXPECT_EQ(e.payload<Code>()->value, 7);
    }
}

TEST(ErrorContext, ForeignExceptionBecomesInnermostMessage) {
    // The standard exception arrives as a kl::Error whose innermost message is its what() text.
    EXPECT_EQ(kl::test::error_chain([] { kl::with_context("reading", [] { throw std::runtime_error("boom"); }); }),
              (std::vector<std::string>{"reading", "boom"}));
}

}  // namespace
