/*
 * Drives the `minisign` program as a child process: constructing a key writes key.pub and key.sec
 * into the object's temp directory, and signatures are made from that key.sec and read back as
 * text. A run that does not succeed throws, so an object that exists has been through a successful
 * key generation.
 */
#include "support/minisign.hpp"

#include <stdexcept>

#include "core/files.hpp"
#include "core/process.hpp"

namespace kl::test {

namespace {

void run_minisign(std::vector<std::string> args) {
    kl::ProcessSpec spec;
    spec.argv = {"minisign"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = std::chrono::seconds(60);
    auto res = kl::run_process(spec);
    if (!res.success()) throw std::runtime_error("minisign failed: " + res.err);
}

}  // namespace

SigningKey::SigningKey() {
    // -W leaves the secret key without a password, so neither this run nor a later signing stops
    // at a prompt.
    run_minisign({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string SigningKey::public_key_text() const { return kl::read_file(dir_ / "key.pub"); }

std::string SigningKey::sign(const std::filesystem::path& file, bool legacy, const std::string& trusted_comment) const {
    // Successive calls share this output path, so the text is returned rather than the path.
    auto sig = dir_ / "out.minisig";
    std::vector<std::string> args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                     "-x", sig.string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return kl::read_file(sig);
}

}  // namespace kl::test
