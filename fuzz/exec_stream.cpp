// An exec's output stream comes from the engine: its frames are read back
// into standard output and standard error without reading past the bytes
// given, and a stream framed from two known payloads reads back to them.

#include <cstdlib>
#include <string>

#include "docker/api_detail.hpp"

namespace {

// One frame: stream number, three zero bytes, the size big-endian, payload.
void frame(std::string& stream, unsigned char kind, const std::string& payload) {
    stream += static_cast<char>(kind);
    stream.append(3, '\0');
    const auto size = static_cast<unsigned long>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>((size >> shift) & 0xff);
    stream += payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using kl::docker::api::detail::demultiplex_exec_stream;

    // Whatever the engine sends, the payloads are no more than its bytes
    // less one header per frame, and an empty stream gives nothing.
    kl::docker::ExecOutput read;
    demultiplex_exec_stream(text, read);
    if (read.out.size() + read.err.size() > text.size()) std::abort();
    if (text.size() < 8 && (!read.out.empty() || !read.err.empty())) std::abort();

    // The input as two payloads, cut at its first byte's value, sent in
    // frames of at most a chunk each, alternating between the two streams
    // and with an empty frame in between: they read back as given.
    if (text.empty()) return 0;
    const std::size_t cut = std::min<std::size_t>(static_cast<unsigned char>(text[0]), text.size() - 1);
    const std::string out_payload = text.substr(1, cut);
    const std::string err_payload = text.substr(1 + cut);
    const std::size_t chunk = 1 + (text.size() % 7);
    std::string stream;
    for (std::size_t at = 0; at < std::max(out_payload.size(), err_payload.size()); at += chunk) {
        if (at < out_payload.size()) frame(stream, 1, out_payload.substr(at, chunk));
        if (at < err_payload.size()) frame(stream, 2, err_payload.substr(at, chunk));
        frame(stream, at % 2 ? 1 : 2, "");
    }
    kl::docker::ExecOutput framed;
    demultiplex_exec_stream(stream, framed);
    if (framed.out != out_payload || framed.err != err_payload) std::abort();

    // Appending to what was already read keeps it in front.
    kl::docker::ExecOutput more = read;
    demultiplex_exec_stream(stream, more);
    if (more.out != read.out + out_payload || more.err != read.err + err_payload) std::abort();
    return 0;
}
