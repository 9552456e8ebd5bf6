#pragma once
// How a command declares its arguments. The command's own file writes one
//
//   template <class B>
//   void fields(B& b, CutArgs& r) {
//       b.field(r.species, option("species").with_help("..."));
//       ...
//   }
//   KL_CLI_ARGS(CutArgs);
//
// per argument record: every argument with its id, help and settings, in
// declaration order. The same declaration builds the parser's arguments
// (Definer) and reads the parsed values back into the record (Reader), so the
// two cannot drift apart. KL_CLI_ARGS makes define_args<R> and read_args<R>
// (cli/command.hpp) available to the command table.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "argparse/argparse.hpp"
#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

using argparse::option;
using argparse::positional;

// A parse result that does not fit the records: reported like a usage
// error (status 2). With a consistent tree only hand-made matches reach it.
struct ConversionError {
    std::string message;
};

// A value present in the matches that does not convert to the type its
// record reads: the tree and the conversion disagree. A programming error,
// never the user's: the caller stops the process as an internal fault.
struct DefinitionMismatch {
    std::string message;  // "Mismatch between definition and access of `id`. ..."
};

// "the following required argument was not provided: <id>"
std::string missing_argument(const std::string& id);

// Turns field declarations into the parser's arguments: a value without a
// default that the record cannot leave empty is required; numbers, enums and
// KEY=VALUE pairs get their value checks and value sets.
class Definer {
public:
    explicit Definer(argparse::Command& cmd) : cmd_(cmd) {}

    void field(std::string&, argparse::Arg a);
    void field(std::optional<std::string>&, argparse::Arg a);
    void field(std::optional<std::filesystem::path>&, argparse::Arg a);
    void field(bool&, argparse::Arg a);
    void field(std::vector<std::string>&, argparse::Arg a);
    void field(std::vector<KeyValue>&, argparse::Arg a);
    void field(std::uint16_t&, argparse::Arg a);
    void field(std::uint32_t&, argparse::Arg a);
    void field(std::uint64_t&, argparse::Arg a);
    void field(std::int64_t&, argparse::Arg a);
    template <class E>
        requires std::is_enum_v<E>
    void field(E&, argparse::Arg a) {
        for (const auto& v : enum_values<E>()) a.possible_values.push_back({std::string(v.name), std::string(v.help)});
        add_value(std::move(a), true);
    }

private:
    void add_value(argparse::Arg a, bool needs_value);
    argparse::Command& cmd_;
};

// Takes the values back out of the matches by the same ids and types; throws
// ConversionError or DefinitionMismatch.
class Reader {
public:
    explicit Reader(argparse::Matches& m) : m_(m) {}

    void field(std::string& out, const argparse::Arg& a);
    void field(std::optional<std::string>& out, const argparse::Arg& a);
    void field(std::optional<std::filesystem::path>& out, const argparse::Arg& a);
    void field(bool& out, const argparse::Arg& a);
    void field(std::vector<std::string>& out, const argparse::Arg& a);
    void field(std::vector<KeyValue>& out, const argparse::Arg& a);
    void field(std::uint16_t& out, const argparse::Arg& a);
    void field(std::uint32_t& out, const argparse::Arg& a);
    void field(std::uint64_t& out, const argparse::Arg& a);
    void field(std::int64_t& out, const argparse::Arg& a);
    template <class E>
        requires std::is_enum_v<E>
    void field(E& out, const argparse::Arg& a) {
        std::string word = one(a.id);
        for (const auto& v : enum_values<E>())
            if (v.name == word) {
                out = v.value;
                return;
            }
        std::string names;
        for (const auto& v : enum_values<E>()) names += std::string(names.empty() ? "" : ", ") + std::string(v.name);
        mismatch(a.id, word, "one of " + names);
    }

private:
    std::string one(const std::string& id);
    std::uint64_t unsigned_value(const argparse::Arg& a, std::uint64_t max, const char* wanted);
    [[noreturn]] static void mismatch(const std::string& id, const std::string& value, const std::string& wanted);
    argparse::Matches& m_;
};

// Help texts several commands share.

// `about`, an optional full stop and "Examples: " with the examples, as a
// long help opens.
std::string with_examples(const std::string& about, const std::string& examples, bool full_stop = false);
// The --channel help of deploy and validate, and its long form for `verb`.
extern const char* const kChannelHelp;
std::string channel_long_help(const char* verb);
// The --json of the templates and apikey commands.
extern const char* const kJsonHelp;

template <class R>
void define_args(argparse::Command& cmd) {
    R r{};
    Definer d(cmd);
    fields(d, r);
}

template <class R>
R read_args(argparse::Matches& m) {
    R r{};
    Reader rd(m);
    fields(rd, r);
    return r;
}

}  // namespace kl::cli

// After a record's `fields`, at namespace scope in kl::cli itself.
#define KL_CLI_ARGS(Record)                                        \
    template void define_args<Record>(::kl::argparse::Command&);  \
    template Record read_args<Record>(::kl::argparse::Matches&)
