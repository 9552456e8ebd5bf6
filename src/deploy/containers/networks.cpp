/*
 * Gives each internal network of an instance its own subnet and puts names and subnets where
 * template references can read them. prepare_instance_networks drives the work: it asks Docker
 * whether a name exists, has allocate create a missing one when applying, then reads the subnet
 * back from Docker, so an old network and a new one take the same path. Candidates are compared
 * with an in-memory list built from Docker's networks and the host's routes, both read by
 * parse_cidr. Docker has the last word, and an overlap it reports is added to that list.
 */
#include "deploy/containers/networks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "core/error.hpp"
#include "core/process.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "eval/context.hpp"
#include "eval/text.hpp"
#include "playbook/v3/template.hpp"

namespace kl::deploy {

namespace {

constexpr std::uint32_t kPoolBase = (10u << 24) | (213u << 16);  // 10.213.0.0
constexpr int kCreateAttempts = 8;

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        auto dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view octet = text.substr(0, dot);
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) return std::nullopt;
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
        if (ec != std::errc() || ptr != octet.data() + octet.size() || value > 255) return std::nullopt;
        address = (address << 8) | value;
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    return address;
}

// Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. Prefix 24
// gives 0xFFFFFF00.
std::uint32_t mask(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

bool overlaps(std::uint32_t candidate, const Ipv4Net& taken) {
    if (taken.prefix == 0) return true;
    const std::uint32_t m = mask(std::min(taken.prefix, 24));
    return (candidate & m) == (taken.address & m);
}

std::string dotted(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

void take_tokens(std::vector<Ipv4Net>& taken, const std::vector<std::string>& tokens) {
    for (const auto& t : tokens)
        if (auto net = parse_cidr(t)) taken.push_back(*net);
}

// The host's IPv4 routes as subnets in use.
void take_routes(std::vector<Ipv4Net>& taken) {
    kl::ProcessSpec spec;
    spec.argv = {"ip", "-4", "route", "show"};
    spec.timeout = std::chrono::seconds(10);
    kl::ProcessResult r;
    try {
        r = kl::run_process(spec);
    } catch (const Error&) {
        return;  // no `ip` here: Docker's overlap refusal still guards the choice
    }
    for (const auto& net : parse_route_lines(docker::decode_utf8(r.out))) taken.push_back(net);
}

void record(eval::EvalContext& ctx, const std::string& key, std::string name, std::string subnet) {
    ctx.networks.insert_or_assign(key, eval::NetworkContext{std::move(name), std::move(subnet)});
}

// Creates `name` on the first free /24; a refusal that mentions an overlap
// marks that candidate taken and tries the next, up to kCreateAttempts.
void allocate(docker::Runtime& docker, const std::string& name) {
    std::vector<Ipv4Net> taken = taken_subnets(docker);
    for (int attempts = 0;;) {
        const auto subnet = first_free_subnet(taken);
        if (!subnet) throw Error("faixa de redes internas 10.213.0.0/16 esgotada neste host");
        const auto refusal = docker.create_network(name, *subnet);
        // An existing name counts as success: something else may have created the network after
        // the caller's check. Its subnet may then differ from the one tried here, so the caller
        // reads it back.
        if (!refusal || refusal->message.find("already exists") != std::string::npos) return;
        if (eval::to_lower(refusal->message).find("overlap") == std::string::npos)
            throw Error(fmt::format("docker network create `{}` --subnet {} falhou: {}", name, *subnet, refusal->message));
        taken.push_back(*parse_cidr(*subnet));
        if (++attempts == kCreateAttempts)
            throw Error(fmt::format("não consegui um /24 livre para a rede interna `{}` depois de {} tentativas", name,
                                    kCreateAttempts));
    }
}

}  // namespace

std::optional<Ipv4Net> parse_cidr(std::string_view token) {
    const auto slash = token.find('/');
    // 15 is the length of the longest dotted address, 255.255.255.255.
    if (slash == std::string_view::npos || slash > 15) return std::nullopt;
    const auto address = parse_ipv4(token.substr(0, slash));
    std::string_view prefix_text = token.substr(slash + 1);
    // from_chars takes no plus sign, so one is dropped here; a second one makes the parse fail.
    if (!prefix_text.empty() && prefix_text.front() == '+') prefix_text.remove_prefix(1);
    unsigned prefix = 0;
    auto [ptr, ec] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
    if (!address || prefix_text.empty() || ec != std::errc() || ptr != prefix_text.data() + prefix_text.size() ||
        prefix > 32)
        return std::nullopt;
    const int p = static_cast<int>(prefix);
    return Ipv4Net{*address & mask(p), p};
}

std::vector<Ipv4Net> parse_route_lines(std::string_view out) {
    std::vector<Ipv4Net> nets;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string_view line(out.data() + pos, end - pos);
        pos = end + 1;
        auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) continue;
        line.remove_prefix(first);
        if (auto net = parse_cidr(line.substr(0, line.find_first_of(" \t\r")))) nets.push_back(*net);
    }
    return nets;
}

std::optional<std::string> first_free_subnet(const std::vector<Ipv4Net>& taken) {
    for (std::uint32_t k = 0; k < 256; ++k) {
        const std::uint32_t candidate = kPoolBase | (k << 8);
        if (std::none_of(taken.begin(), taken.end(), [&](const Ipv4Net& t) { return overlaps(candidate, t); }))
            return dotted(candidate) + "/24";
    }
    return std::nullopt;
}

std::vector<Ipv4Net> taken_subnets(docker::Runtime& docker) {
    std::vector<Ipv4Net> taken;
    // Inspection is skipped when there are no ids. Unlike network_subnet, this ignores the
    // listing's complete flag, since even a partial list rules some candidates out.
    if (const auto ids = docker.network_ids(); !ids.empty()) take_tokens(taken, docker.network_subnets(ids).subnets);
    take_routes(taken);
    return taken;
}

std::optional<std::string> network_subnet(docker::Runtime& docker, const std::string& name) {
    // Only the network of that exact name: asked by a name it does not have,
    // Docker answers with a network whose id begins with it, someone else's.
    if (docker.network_presence(name) != docker::Presence::present) return std::nullopt;
    const auto listing = docker.network_subnets({name});
    if (!listing.complete) return std::nullopt;
    for (const auto& token : listing.subnets)
        if (token.find('.') != std::string::npos && token.find('/') != std::string::npos) return token;
    return std::nullopt;
}

bool ensure_network(docker::Runtime& docker, const std::string& name) {
    if (docker.network_presence(name) == docker::Presence::present) return false;
    const auto refusal = docker.create_network(name, std::nullopt);
    if (!refusal) return true;
    // Created by something else since the check above, so this call did not create it.
    if (refusal->message.find("already exists") != std::string::npos) return false;
    throw Error::with_payload(
        fmt::format("docker network create `{}` failed ({}): {}", name, refusal->exit, refusal->message),
        docker::StepRefusal{0, refusal->message});
}

bool network_is_missing(docker::Runtime& docker, const std::string& name) {
    return docker.network_presence(name) != docker::Presence::present;
}

void prepare_instance_networks(const playbook::v3::TemplateV3& tpl, const std::string& instance_uid,
                               eval::EvalContext& ctx, bool apply, docker::Runtime& docker) {
    std::set<std::string> internal_ids;
    for (const auto& internal : tpl.internal_networks) {
        internal_ids.insert(internal.id);
        const std::string name = fmt::format("{}_{}", instance_uid, internal.id);
        // An existing network keeps its subnet on a later deploy; only a missing one is allocated.
        if (apply && docker.network_presence(name) != docker::Presence::present) allocate(docker, name);
        auto subnet = network_subnet(docker, name);
        if (!subnet) {
            if (apply) throw Error(fmt::format("rede interna `{}` não tem subnet IPv4 depois de criada", name));
            subnet = std::string(kSubnetAtApply);
        }
        // Docker knows the network by the instance's name and templates by its id: with uid blog
        // and id db, blog_db is recorded under the key db.
        record(ctx, internal.id, name, *subnet);
    }

    std::set<std::string> named;  // ascending byte order, each once
    if (tpl.components)
        for (const auto& component : *tpl.components)
            for (const auto& network : component.networks)
                if (!internal_ids.count(network)) named.insert(network);
    for (const auto& name : named) {
        if (apply) ensure_network(docker, name);
        // A named network without a readable subnet is not recorded, in a plan or in an apply, and
        // gets no placeholder text.
        if (auto subnet = network_subnet(docker, name)) record(ctx, name, name, *subnet);
    }
}

}  // namespace kl::deploy
