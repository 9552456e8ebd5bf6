// Verifying a 100 MB release (BLAKE2b-512 over the mapped file, then two
// Ed25519 checks) against b2sum hashing the same file, in the same run with
// the file in the page cache. The verification should stay within 1.5× of
// b2sum: hashing is all of its work. The same hash over read() into one
// buffer shows what reading through the mapping costs on this host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/process.hpp"
#include "security/release_verifier.hpp"
#include "registration.hpp"

namespace {

namespace fs = std::filesystem;

// main fills these four before it runs the benchmarks, which only read them.
fs::path g_dir;
fs::path g_release;
kl::security::PublicKey g_key;
kl::security::Signature g_signature;

// For setup steps the benchmarks cannot do without: a failed command prints its error output and
// ends the program with status 1.
void run_or_die(std::vector<std::string> argv) {
    kl::ProcessSpec spec;
    spec.argv = std::move(argv);
    auto res = kl::run_process(spec);
    if (!res.success()) {
        std::fprintf(stderr, "bench_release_verify: %s failed: %s\n", spec.argv[0].c_str(), res.err.c_str());
        std::exit(1);
    }
}

void BM_VerifyRelease(benchmark::State& state) {
    for (auto _ : state) kl::security::verify_file(g_key, g_signature, g_release);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(g_release)));
}

// Each iteration starts a new b2sum process, so process start-up and collecting its output count
// towards the time.
void BM_B2sum(benchmark::State& state) {
    for (auto _ : state) {
        kl::ProcessSpec spec;
        spec.argv = {"b2sum", g_release.string()};
        auto res = kl::run_process(spec);
        if (!res.success()) state.SkipWithError("b2sum failed");
        benchmark::DoNotOptimize(res.out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(g_release)));
}

void BM_Blake2bByRead(benchmark::State& state) {
    // One 1 MiB buffer serves all iterations, so its allocation is not timed.
    std::string buffer(1 << 20, '\0');
    for (auto _ : state) {
        int fd = ::open(g_release.c_str(), O_RDONLY | O_CLOEXEC);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr);
        ssize_t n = 0;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
        // BLAKE2b-512 yields 512 bits, which is 64 bytes.
        unsigned char digest[64];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, digest, &len);
        EVP_MD_CTX_free(ctx);
        ::close(fd);
        benchmark::DoNotOptimize(digest);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the X's in place, so it needs this writable string, which afterwards holds
    // the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "kl-bench-verify.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    g_dir = tmpl;
    g_release = g_dir / "kestrolane";
    {
        // The enclosing block closes the stream, so the data is flushed before minisign reads the
        // file.
        std::ofstream out(g_release, std::ios::binary);
        std::string block(1 << 20, '\0');
        // Fills the block with a repeatable pattern instead of zeros; bytes 1 and 2, for instance,
        // become 187 and 119.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int i = 0; i < 100; ++i) {
            // Changing the first byte makes the 100 blocks differ; together they hold 104,857,600
            // bytes.
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // -W creates the key without a password, so neither this step nor the signing stops at a
    // prompt.
    run_or_die({"minisign", "-G", "-W", "-p", (g_dir / "key.pub").string(), "-s", (g_dir / "key.sec").string()});
    // Without an explicit output name, minisign writes the signature beside the file with .minisig
    // appended, which is where it is read below.
    run_or_die({"minisign", "-S", "-s", (g_dir / "key.sec").string(), "-m", g_release.string()});
    g_key = kl::security::decode_public_key(kl::read_file(g_dir / "key.pub"));
    g_signature = kl::security::decode_signature(kl::read_file(g_release.string() + ".minisig"));

    // Wall-clock time is needed for a fair comparison, since b2sum does its hashing in a child
    // process whose CPU time is not charged to this one.
    KL_BENCHMARK(BM_VerifyRelease)->Unit(benchmark::kMillisecond)->UseRealTime();
    KL_BENCHMARK(BM_B2sum)->Unit(benchmark::kMillisecond)->UseRealTime();
    KL_BENCHMARK(BM_Blake2bByRead)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // With an error code passed in, a failed removal does not throw, and the exit status stays 0.
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
