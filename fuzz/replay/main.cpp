// Feeds one harness every input of its corpus directory, the way the fuzzer
// replays a corpus before it mutates it: the empty input first, then each
// file in name order. A harness reports a fault by aborting, so reaching the
// end is the pass.
//
//   fuzz_replay NAME [CORPUS_DIR]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harnesses.hpp"

namespace {

// The fuzzers take inputs up to 1 MB (fuzz/*.options); a larger file is not
// an input any run could have produced.
constexpr std::uintmax_t kMaxInput = 1 << 20;

int fail(const std::string& message) {
    std::fprintf(stderr, "fuzz_replay: %s\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return fail("usage: fuzz_replay NAME [CORPUS_DIR]");
    const std::string name = argv[1];
    const auto& all = kl::fuzz::harnesses();
    auto harness = std::find_if(all.begin(), all.end(), [&](const auto& h) { return h.name == name; });
    if (harness == all.end()) return fail("no harness named '" + name + "'");

    std::vector<std::filesystem::path> inputs;
    if (argc == 3) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(argv[2], ec))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        if (ec) return fail(std::string("cannot read the corpus directory ") + argv[2] + ": " + ec.message());
        std::sort(inputs.begin(), inputs.end());
    }

    if (harness->init) harness->init(&argc, &argv);
    harness->one(nullptr, 0);
    for (const auto& path : inputs) {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (ec) return fail("cannot read " + path.string() + ": " + ec.message());
        if (size > kMaxInput) return fail(path.string() + " is larger than the fuzzers' 1 MB inputs");
        std::ifstream in(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) return fail("cannot read " + path.string());
        harness->one(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }
    std::printf("fuzz_replay: %s: %zu inputs and the empty one passed\n", name.c_str(), inputs.size());
    return 0;
}
