#pragma once
// The `{{...}}` placeholder language of key files and playbook texts, and the
// host facts it can name. Separate from the `${...}` reference language of
// v3 templates.
//
//   {{system.memory_mb|percent:50}}   half the host memory in MiB
//   {{inputs.port|default:8080}}      an input, or 8080 when it is empty
//   {{env.HOME}} {{timestamp}}        the process environment, UTC now
//
// A placeholder never makes rendering fail: unknown names give the empty
// text and unknown filters leave the value as it is.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kl::playbook {

// The operating system and processor architecture of this host as the
// server names platforms: "linux", and uname's machine with x86_64 as
// "amd64" and aarch64 as "arm64" (any other machine name as it is).
std::string host_os();
std::string host_arch();

struct HostFacts {
    std::string hostname;
    std::string os;
    std::string arch;
    std::uint32_t cpus = 1;
    std::uint64_t memory = 0;     // bytes
    std::uint64_t memory_mb = 0;  // MiB, truncated
    std::uint64_t memory_gb = 0;  // GiB, truncated
};

// Where the facts are read from; tests point them at fixture files.
struct HostFactSources {
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path hostname = "/etc/hostname";
};

// Never fails: a fact that cannot be read takes its fallback (memory 0, one
// processor, the `hostname` command's answer, else an empty host name).
HostFacts collect_host_facts(const HostFactSources& sources = {});

using RenderMap = std::unordered_map<std::string, std::string>;

struct RenderContext {
    HostFacts system;
    std::string container_name;
    std::string container_uid;
    std::string container_image;
    RenderMap inputs;
    RenderMap deploy;
    RenderMap secrets;
    // Any placeholder that is not a namespace form, looked up whole.
    RenderMap variables;
    // Whether `env.NAME` reads this process's environment. Texts that a
    // server hands us for files other programs read (key files) turn it
    // off: a template could otherwise copy the host's secrets out.
    bool process_environment = true;

    // A context with this host's facts and nothing else.
    static RenderContext with_host_facts();

    // `text` with every placeholder replaced. Only a fault of the fixed
    // pattern could make it throw; callers keep the unrendered text then.
    std::string render(std::string_view text) const;
};

}  // namespace kl::playbook
