/*
 * Builds a launch configuration from a playbook and the operator's variables, starts the container
 * and follows it until its health is known. deploy_playbook_asset sets the order: refuse a name in
 * use, build the configuration, launch, then poll if the playbook has a health check. The
 * container name ties the steps together, since the existence check, the launch, the polling and
 * the log report all use it. Errors leave as exceptions, and nothing here removes a container that
 * was already started.
 */
#include "server_ops/executor.hpp"

#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text_lines.hpp"
#include "docker/runtime.hpp"
#include "eval/random.hpp"
#include "manifest/timestamps.hpp"
#include "playbook/executor_support.hpp"
#include "playbook/render_context.hpp"
#include "playbook/v1_playbook.hpp"

namespace kl::server_ops {

namespace {

constinit kl::log::Logger executor_log{"kestrolane::playbook::executor"};

// "<slug>_" and the first group of a fresh UUID: new on every deploy.
std::string fresh_uid(const std::string& slug) {
    const std::string uuid = eval::random_uuid();
    return slug + "_" + uuid.substr(0, uuid.find('-'));
}

// kl_layer and kl_class take the playbook's value when it sets one, else "asset" and the metadata
// type. Each call draws a new kl_uid and timestamp, so two configurations of the same asset differ
// in these labels.
docker::KeyValueList labels_of(const std::string& name_slug, const std::string& role, const std::string& group,
                               const playbook::v1::Playbook& pb) {
    const auto label = [&](const char* key, const std::string& fallback) {
        auto it = pb.labels.find(key);
        return it != pb.labels.end() ? it->second : fallback;
    };
    docker::KeyValueList labels = {
        {"kl_uid", fresh_uid(name_slug)},
        {"kl_layer", label("kl_layer", "asset")},
        {"kl_type", pb.metadata.slug},
        {"kl_class", label("kl_class", pb.metadata.type)},
        {"kl_role", role},
        {"kl_group", group},
        {"kl_managed", "true"},
        {"kl_created_at", manifest::record_timestamp_now()},
        {"kl_version", image_tag(pb.image)},
    };
    // The kl_* names are this program's: a playbook sets only the two above.
    for (const auto& [key, value] : pb.labels)
        if (key.rfind("kl_", 0) != 0) labels.emplace_back(key, value);
    return labels;
}

// Both the launch configuration and deploy_playbook_asset build the name here; they must agree, or
// the existence check and the health wait would look at another container. Group "app", slug
// "redis" and role "cache" give "app_redis_cache_1".
std::string container_name(const std::string& role, const std::string& group, const playbook::v1::Playbook& pb) {
    return fmt::format("{}_{}_{}_1", group, pb.metadata.slug, role);
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// `${NAME}` and `$NAME` replaced by the variable's value, NAME taken whole
// (`$DB` inside `$DB_USER` is not the variable DB); unknown names and the
// replaced values themselves stay as they are.
std::string substitute_variables(std::string_view text, const PlaybookVariables& variables) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        // `next` stays 0 when a '{' has no closing '}', which marks that no reference was read.
        std::size_t name_start = i + 1, name_end = 0, next = 0;
        if (name_start < text.size() && text[name_start] == '{') {
            const auto close = text.find('}', name_start + 1);
            if (close != std::string_view::npos) {
                name_start += 1;
                name_end = close;
                next = close + 1;
            }
        } else {
            name_end = name_start;
            while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
            next = name_end;
        }
        // An empty name, as in "${}", "$$" or a '$' at the end, is no reference.
        if (next > 0 && name_end > name_start) {
            auto it = variables.find(std::string(text.substr(name_start, name_end - name_start)));
            if (it != variables.end()) {
                // The value goes straight to the output and the scan resumes after the reference,
                // so a '$' inside a value is not expanded again.
                out += it->second;
                i = next;
                continue;
            }
        }
        // Only the '$' is copied, and the scan goes on right behind it. With B set to "x" and no
        // variable "A$B", the text "${A$B}" becomes "${Ax}".
        out += text[i++];
    }
    return out;
}

// Takes the first usable size of the playbook's recommended memory, its minimum, and half the
// host's memory; a host with 8 GiB gives 4 GiB when the playbook names no size. nullopt when the
// host size is needed but is 0, or when the result does not fit a signed 64-bit number.
std::optional<std::int64_t> memory_limit(const playbook::v1::Playbook& pb, std::uint64_t host_memory) {
    std::optional<std::uint64_t> bytes;
    if (pb.resources && pb.resources->memory) {
        const auto& memory = *pb.resources->memory;
        bytes = playbook::parse_memory_size(memory.recommended);
        // An unreadable recommended size counts as missing, so the minimum still gets its turn.
        if (!bytes) bytes = playbook::parse_memory_size(memory.min);
    }
    if (!bytes) {
        if (host_memory == 0) return std::nullopt;
        bytes = host_memory / 2;
    }
    if (*bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*bytes);
}

// Log lines that explain a failure by themselves.
bool is_error_line(std::string_view line) {
    // The bracketed markers must match in exact case; the words below are searched in a lowercased
    // copy, so "FATAL:" and "Panic:" count too.
    for (std::string_view marker : {"[ERROR]", "[Warning]", "[FATAL]"})
        if (line.find(marker) != std::string_view::npos) return true;
    const std::string lower = ascii_lower(line);
    for (std::string_view marker : {"fatal:", "panic:", "out of memory", "aborting"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

std::string wait_until_healthy(docker::Runtime& docker, const std::string& name, const HealthWait& wait) {
    using Clock = std::chrono::steady_clock;
    executor_log->info("Waiting for {} to become healthy (timeout: {}s)", name, wait.limit.count());
    const auto start = Clock::now();
    for (;;) {
        // The sleep comes before the first look, so even a container that is healthy at once costs
        // one poll interval.
        std::this_thread::sleep_for(wait.poll);
        const docker::ContainerState state = docker.container_state(name);
        if (state.presence == docker::Presence::absent)
            throw Error(fmt::format("Container {} disappeared while waiting for it to become healthy", name));
        if (state.presence == docker::Presence::unknown)
            throw Error(fmt::format("Container {} could not be inspected while waiting for it to become healthy", name));
        if (state.health == "healthy") {
            executor_log->info("{} is healthy", name);
            return name;
        }
        if (state.health == "unhealthy") throw Error(container_failure_report(docker, name));
        // An empty health ends the wait as a success, because no later poll could turn it into
        // "healthy" without a health check. Any other state, such as "starting", keeps the loop
        // going.
        if (state.health.empty()) {
            executor_log->debug("{} has no healthcheck, treating as healthy", name);
            return name;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        executor_log->debug("{} status: {} ({}s elapsed)", name, state.health, elapsed.count());
        // The limit is tested after the state, so a container found healthy on a late look still
        // succeeds. The wait can therefore run past the limit by a poll interval plus the time
        // Docker takes to answer.
        if (Clock::now() - start > wait.limit)
            throw Error(fmt::format("Timeout waiting for {} to become healthy ({}s elapsed).\n{}", name,
                                    wait.limit.count(), container_failure_report(docker, name)));
    }
}

}  // namespace

std::string image_tag(std::string_view image) {
    const auto slash = image.rfind('/');
    const auto colon = image.rfind(':');
    // A colon before the last slash belongs to the registry's port: "host:5000/app" gives
    // "latest", "host:5000/app:7" gives "7".
    if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) return "latest";
    return std::string(image.substr(colon + 1));
}

docker::ContainerLaunchConfig playbook_launch_config(const std::string& role, const std::string& group,
                                                     const playbook::v1::Playbook& pb,
                                                     const PlaybookVariables& variables, std::uint64_t host_memory) {
    docker::ContainerLaunchConfig config;
    config.name = container_name(role, group, pb);
    config.image = pb.image;
    config.restart_policy = pb.restart_policy;
    config.labels = labels_of(pb.metadata.slug, role, group, pb);

    // The operator's value wins over the default, even when it is an empty string, because only
    // the presence of the name is tested.
    for (const auto& [name, spec] : pb.environment.required) {
        if (auto it = variables.find(name); it != variables.end())
            config.env.emplace_back(name, it->second);
        else if (spec.default_)
            config.env.emplace_back(name, *spec.default_);
        else
            throw Error(fmt::format("Missing required environment variable: {}", name));
    }
    // An optional variable with neither a value nor a default is left out of the environment, not
    // set to empty.
    for (const auto& [name, spec] : pb.environment.optional) {
        if (auto it = variables.find(name); it != variables.end())
            config.env.emplace_back(name, it->second);
        else if (spec.default_)
            config.env.emplace_back(name, *spec.default_);
    }

    // The container name in front keeps volumes of different assets apart: "data" of
    // app_redis_cache_1 becomes "app_redis_cache_1_data".
    for (const auto& v : pb.volumes) config.volumes.push_back({config.name + "_" + v.name, v.path, false});
    for (const auto& p : pb.ports) config.ports.push_back({p.external, p.internal, p.protocol, std::nullopt});

    if (pb.healthcheck) {
        const auto& hc = *pb.healthcheck;
        docker::LaunchHealthcheck out;
        // Variables are filled in only here, in the health check's test; the command further down
        // is passed on as the playbook has it.
        for (const auto& element : hc.test) out.test.push_back(substitute_variables(element, variables));
        out.interval_secs = playbook::parse_playbook_duration_secs(hc.interval);
        out.timeout_secs = playbook::parse_playbook_duration_secs(hc.timeout);
        out.start_period_secs = hc.start_period ? playbook::parse_playbook_duration_secs(*hc.start_period) : 0;
        out.retries = hc.retries;
        config.healthcheck = std::move(out);
    }
    config.command = pb.command;
    if (pb.network) {
        config.network = "bridge";
        config.network_aliases = pb.network->aliases;
    }
    config.memory_limit = memory_limit(pb, host_memory);
    return config;
}

std::string deploy_playbook_asset(docker::Runtime& docker, const std::string& role, const std::string& group,
                                  const playbook::v1::Playbook& pb, const PlaybookVariables& variables,
                                  const HealthWait& wait) {
    const std::string name = container_name(role, group, pb);
    // Checked before anything is built or launched, so a refusal leaves the existing container as
    // it was.
    if (docker.container_exists(name))
        throw Error(fmt::format("Container '{}' already exists. Remove it first or use a different name.", name));
    docker::ContainerLaunchConfig config =
        playbook_launch_config(role, group, pb, variables, playbook::collect_host_facts().memory);
    docker.launch(config);
    // The playbook decides whether to wait: without a health check of its own, the name is
    // returned as soon as the launch succeeds.
    if (!pb.healthcheck) return name;
    return wait_until_healthy(docker, name, wait);
}

std::string container_failure_report(docker::Runtime& docker, const std::string& name) {
    std::string text;
    // A log that cannot be read must not replace the failure being explained, so a kl::Error here
    // becomes a placeholder text and the report is still built.
    try {
        text = docker.container_log_text(name, 200);
    } catch (const Error&) {
        text = "(failed to get logs)";
    }
    const std::vector<std::string> lines = split_lines(text);
    std::vector<std::string> markers;
    std::set<std::string> seen;
    for (const auto& line : lines)
        if (is_error_line(line) && seen.insert(line).second) markers.push_back(line);
    // The min keeps the start inside the vector: 5 lines give all 5, 200 lines give the last 20.
    const std::string tail = fmt::format("{}", fmt::join(lines.end() - std::min<std::size_t>(lines.size(), 20), lines.end(), "\n"));
    if (markers.empty())
        return fmt::format("Container {} health check failed (unhealthy).\nLast 20 log lines:\n{}", name, tail);
    return fmt::format(
        "Container {} health check failed (unhealthy).\n\n=== Errors / warnings detected in logs ===\n{}\n\n"
        "=== Last 20 log lines ===\n{}\n\nFor the full output: docker logs {}",
        name, fmt::join(markers, "\n"), tail, name);
}

}  // namespace kl::server_ops
