#include "daemon/handler.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "daemon/frames.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/identity.hpp"
#include "docker/launch_config.hpp"
#include "docker/runtime.hpp"
#include "manifest/adoption_record.hpp"
#include "output/style.hpp"
#include "playbook/action_spec.hpp"
#include "core/json_text.hpp"

namespace kl::daemon {

namespace {

using nlohmann::json;

constinit kl::log::Logger handler_log{"kestrolane::daemon::handler"};

// The most replicas one component may be scaled to. Each clone is a
// container started one after another while the session answers nothing
// else; a count beyond this is a mistake (or an attack), never a plan, and a
// scale-down from such a count would ask Docker as many times.
constexpr std::uint32_t kMaxReplicas = 100;

std::string text_member(const json& obj, const char* key, std::string fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// A replica count: a non-negative integer; negatives, fractions and other
// kinds read as 0. One beyond 32 bits is refused rather than wrapped.
std::optional<std::uint32_t> count_member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) {
        std::uint64_t v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    if (it->is_number_integer()) {
        std::int64_t v = it->get<std::int64_t>();
        if (v < 0) return 0;
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    return 0;
}

// The labels of a container, or nothing when Docker has no such container.
// Throws kl::Error when Docker cannot be asked.
std::optional<std::map<std::string, std::string>> container_labels(docker::Runtime& rt, const std::string& name) {
    std::optional<docker::ContainerSummary> s = rt.inspect_summary(name);
    if (!s) return std::nullopt;
    return s->labels;
}

bool labels_managed(const std::map<std::string, std::string>& labels) {
    auto uid = labels.find("qvr.labels/uid");
    if (uid != labels.end() && !uid->second.empty()) return true;
    auto managed = labels.find("kl_managed");
    return managed != labels.end() && managed->second == "true";
}

// Whether a container is replica `index` of `component` of instance
// `parent` as a scale-up made it: the replica labels it writes, and the
// instance label it copies from the source (the deploy's `qvr.labels/uid`,
// or the older flows' `kl_uid` beside `kl_managed=true`). A container named
// like a replica without them belongs to someone else.
bool is_replica_of(const std::map<std::string, std::string>& labels, const std::string& parent,
                   const std::string& component, std::uint32_t index) {
    auto value = [&](const char* key) {
        auto it = labels.find(key);
        return it == labels.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    const bool instance = value("qvr.labels/uid") == parent ||
                          (value("kl_managed") == "true" && value("kl_uid") == parent);
    return instance && value("qvr.labels/component") == component &&
           value("qvr.labels/replica-index") == std::to_string(index);
}

bool adopted(const std::string& name, const std::filesystem::path& adopted_root) {
    try {
        for (const manifest::AdoptionRecord& r : manifest::AdoptionRecord::list_all(adopted_root))
            if (r.container == name) return true;
    } catch (const kl::Error& e) {
        handler_log->warn("could not read the adoption records: {}", e.message());
    }
    return false;
}

// Refuses a container the request may not touch; nothing when it may.
std::optional<std::string> refusal_for(docker::Runtime& rt, const std::string& container,
                                       const std::filesystem::path& adopted_root) {
    if (!is_docker_name(container)) return fmt::format("invalid container name '{}'", container);
    std::optional<bool> managed;
    try {
        managed = is_managed_container(rt, container, adopted_root);
    } catch (const kl::Error& e) {
        // Docker did not answer: its own words, never "not found" for a
        // container that may well be there.
        return e.message();
    }
    if (!managed) return fmt::format("container '{}' not found", container);
    if (!*managed) return fmt::format("container '{}' is not managed by kestrolane", container);
    return std::nullopt;
}

class Handler {
public:
    Handler(const FrameWriter& write, SessionState& state, const HandlerOptions& options, const LinePrinter& print)
        : write_(write), state_(state), options_(options), print_(print) {}

    HandlerResult message(std::string_view text) {
        // A frame beyond the size or nesting limit is refused before any
        // of it is built, whoever sent it and whether or not the session is
        // authenticated: copying a deeply nested member would exhaust the
        // stack.
        json msg;
        try {
            msg = kl::parse_json(text);
        } catch (const kl::Error& e) {
            handler_log->warn("Invalid JSON message: {}", e.message());
            return {};
        }
        const std::string type = text_member(msg, "type", "unknown");
        if (type == "ping") {
            write_(pong_frame());
        } else if (type == "auth_ok") {
            state_.authenticated = true;
            print_(fmt::format("{} Authenticated successfully.", style::green("WS")));
        } else if (type == "auth_error") {
            std::string error = text_member(msg, "error", "Unknown auth error");
            print_(fmt::format("{} Authentication failed: {}", style::bold_red("WS"), kl::terminal_safe(error)));
            state_.authenticated = false;
            return {Verdict::auth_refused, fmt::format("Authentication failed: {}", error)};
        } else if (type == "action_request") {
            action_request(msg);
        } else if (type == "scale_request") {
            scale_request(msg);
        } else {
            handler_log->debug("Unknown message type: {}", kl::terminal_safe(type));
        }
        return {};
    }

private:
    docker::Runtime& runtime() {
        if (options_.docker) return *options_.docker;
        if (!own_runtime_) own_runtime_ = docker::open_runtime();
        return *own_runtime_;
    }

    void failed(const std::string& id, const std::string& message) {
        print_(fmt::format("  {} {}", style::red("ERROR"), kl::terminal_safe(message)));
        write_(action_failed_frame(id, message));
    }

    void action_request(const json& msg) {
        const std::string id = text_member(msg, "execution_id", "unknown");
        const std::string container = text_member(msg, "container_name", "");
        static const json no_action;
        const auto member = msg.find("action");
        const json& given = member != msg.end() ? *member : no_action;
        const std::string slug = text_member(given, "slug", "unknown");
        // The request log shows what the server sent with its control
        // characters escaped.
        print_(fmt::format("{} Action request: {} on {} ({})", style::bold_cyan("ACTION"),
                           style::yellow(kl::terminal_safe(slug)), style::green(kl::terminal_safe(container)),
                           kl::terminal_safe(id)));
        if (!state_.authenticated) return failed(id, "not authenticated");
        write_(action_started_frame(id));
        json action = given;

        // `params` as an object of texts is the values of this run; as a
        // list it is the definition's declarations.
        std::map<std::string, std::string> values;
        if (action.is_object())
            if (auto p = action.find("params"); p != action.end() && p->is_object()) {
                bool all_text = true;
                for (const auto& [k, v] : p->items()) all_text = all_text && v.is_string();
                if (all_text) {
                    for (const auto& [k, v] : p->items()) values[k] = v.get<std::string>();
                    action.erase("params");
                }
            }
        playbook::ActionSpec spec;
        try {
            spec = playbook::ActionSpec::from_json_value(action);
        } catch (const kl::Error& e) {
            return failed(id, fmt::format("Failed to parse action spec: {}", e.message()));
        }
        if (auto refused = refusal_for(runtime(), container, options_.adopted_root)) return failed(id, *refused);

        actions::ActionResult result;
        try {
            result = actions::execute_action(runtime(), container, spec, values, options_.executor);
        } catch (const kl::Error& e) {
            return failed(id, e.message());
        }
        print_(fmt::format("  {} exit_code={}", result.success ? style::green("COMPLETED") : style::red("FAILED"),
                           result.exit_code));
        // The frame carries the first bytes of a large output.
        write_(action_completed_frame(id, result.exit_code,
                                      result.large_output ? result.large_output->head : result.output,
                                      result.error_output));
    }

    void scale_request(const json& msg) {
        const std::string id = text_member(msg, "execution_id", "unknown");
        const std::string parent = text_member(msg, "parent_uid", "");
        const std::string component = text_member(msg, "component", "");
        std::optional<std::uint32_t> from = count_member(msg, "from_replicas");
        std::optional<std::uint32_t> to = count_member(msg, "to_replicas");
        auto shown = [](const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : std::string("?"); };
        print_(fmt::format("{} Scale request: {}/{} from {} -> {} ({})", style::bold_cyan("SCALE"),
                           style::green(kl::terminal_safe(parent)), style::yellow(kl::terminal_safe(component)),
                           shown(from), shown(to), kl::terminal_safe(id)));
        if (!state_.authenticated) return failed(id, "not authenticated");
        write_(action_started_frame(id));

        std::string summary;
        try {
            if (!from || !to) throw kl::Error("replica count out of range");
            for (const auto& [key, count] : {std::pair{"from_replicas", *from}, std::pair{"to_replicas", *to}})
                if (count > kMaxReplicas)
                    throw kl::Error(fmt::format("{} {} is above the maximum of {} replicas", key, count, kMaxReplicas));
            if (!is_docker_name(parent)) throw kl::Error(fmt::format("invalid parent_uid '{}'", parent));
            if (!is_docker_name(component)) throw kl::Error(fmt::format("invalid component '{}'", component));
            if (*from == *to) summary = fmt::format("noop: already at {} replicas", *to);
            else if (*from > *to) summary = scale_down(parent, component, *from, *to);
            else summary = scale_up(parent, component, *from, *to);
        } catch (const kl::Error& e) {
            return failed(id, fmt::format("Scale failed: {}", e.message()));
        }
        print_(fmt::format("  {} {}", style::green("COMPLETED"), kl::terminal_safe(summary)));
        write_(action_completed_frame(id, 0, summary, ""));
    }

    std::string scale_down(const std::string& parent, const std::string& component, std::uint32_t from,
                           std::uint32_t to) {
        std::vector<std::string> refused;
        for (std::uint32_t i = to; i < from; ++i) {
            const std::string name = fmt::format("{}_{}_{}", parent, component, i);
            std::optional<docker::ContainerSummary> found;
            try {
                found = runtime().inspect_summary(name);
            } catch (const kl::Error& e) {
                refused.push_back(fmt::format("{} ({})", name, e.message()));
                continue;
            }
            if (!found) continue;  // already gone: counts as removed
            if (!is_replica_of(found->labels, parent, component, i)) {
                refused.push_back(fmt::format("{} (not replica {} of `{}` of instance `{}`)", name, i, component, parent));
                continue;
            }
            // The id the labels were read from: a container that took the
            // name since is not touched.
            std::optional<std::string> refusal;
            try {
                refusal = runtime().remove_container_forced(found->id);
            } catch (const kl::Error& e) {
                refused.push_back(fmt::format("{} ({})", name, e.message()));
                continue;
            }
            if (refusal && refusal->find("No such container") == std::string::npos)
                refused.push_back(fmt::format("{} ({})", name, *refusal));
        }
        if (!refused.empty()) throw kl::Error(fmt::format("could not remove {}", docker::joined_args(refused)));
        return fmt::format("scaled down: removed {} replicas of `{}` (now {} total)", from - to, component, to);
    }

    std::string scale_up(const std::string& parent, const std::string& component, std::uint32_t from,
                         std::uint32_t to) {
        const std::string numbered = fmt::format("{}_{}_0", parent, component);
        const std::string plain = fmt::format("{}_{}", parent, component);
        std::string source;
        for (const std::string& candidate : {numbered, plain}) {
            // Docker that cannot be asked, or that fails for another reason
            // than having no such container, ends the scale with its words:
            // an unanswered look finds no source only by guess.
            const ProcessResult r = runtime().run_command_line({"inspect", "--type", "container", candidate},
                                                               docker::CallLimits::query);
            if (r.success()) {
                source = candidate;
                break;
            }
            if (r.timed_out) throw kl::Error(fmt::format("docker inspect {}: Docker did not answer in time", candidate));
            const std::string err = docker::trim(docker::decode_utf8(r.err));
            if (!docker::says_no_exact_container(err))
                throw kl::Error(err.empty() ? fmt::format("docker inspect {} failed", candidate) : err);
        }
        if (source.empty())
            throw kl::Error(
                fmt::format("no source container found to clone (tried `{}` and `{}`)", numbered, plain));
        if (auto refused = refusal_for(runtime(), source, options_.adopted_root)) throw kl::Error(*refused);

        // Each clone reads the source afresh: one removed or changed meanwhile
        // fails or shapes the clones that follow.
        for (std::uint32_t i = from; i < to; ++i) clone(source, component, fmt::format("{}_{}_{}", parent, component, i), i);
        return fmt::format("scaled up: created {} replicas of `{}` (now {} total)", to - from, component, to);
    }

    void clone(const std::string& source, const std::string& component, const std::string& name, std::uint32_t index) {
        ProcessResult r;
        try {
            r = runtime().run_command_line({"inspect", source}, docker::CallLimits::query);
        } catch (const kl::Error& e) {
            throw kl::Error(fmt::format("docker inspect {} failed: {}", source, e.root_cause()));
        }
        if (!r.success()) throw kl::Error(fmt::format("docker inspect {} failed: {}", source, utf8_lossy(r.err)));
        json doc;
        try {
            doc = kl::parse_json(r.out);
        } catch (const kl::Error& e) {
            throw kl::Error(fmt::format("parse docker inspect output: {}", e.message()));
        }
        if (!doc.is_array() || doc.empty()) throw kl::Error("docker inspect returned empty array");
        const json& c = doc[0];
        const json* config = c.is_object() && c.contains("Config") ? &c["Config"] : nullptr;
        if (!config || !config->is_object() || !config->contains("Image") || !(*config)["Image"].is_string())
            throw kl::Error("missing Config.Image");

        auto strings = [](const json* arr) {
            std::vector<std::string> out;
            if (arr && arr->is_array())
                for (const json& v : *arr)
                    if (v.is_string()) out.push_back(v.get<std::string>());
            return out;
        };
        auto member = [](const json& obj, const char* key) -> const json* {
            if (!obj.is_object()) return nullptr;
            auto it = obj.find(key);
            return it == obj.end() ? nullptr : &*it;
        };

        // The environment reaches Docker in the create itself: through the
        // Engine API in the request's body, on the command line in docker's
        // own environment (cli::environment_handover), so a daemon killed
        // meanwhile leaves no copy of it behind. Its values (passwords among
        // them) never appear on a command line or in the log.
        docker::ContainerCreate request;
        request.name = name;
        request.image = (*config)["Image"].get<std::string>();
        request.restart_policy = "unless-stopped";
        for (const std::string& item : strings(member(*config, "Env"))) {
            // An item without "=" would import the daemon's own variable.
            std::size_t eq = item.find('=');
            if (eq != std::string::npos) request.env[item.substr(0, eq)] = item.substr(eq + 1);
        }
        if (const json* mounts = member(c, "Mounts"); mounts && mounts->is_array())
            for (const json& m : *mounts) {
                const json* src = member(m, "Source");
                const json* dst = member(m, "Destination");
                if (!src || !src->is_string() || !dst || !dst->is_string()) continue;
                const json* mode = member(m, "Mode");
                std::string mode_text = mode && mode->is_string() ? mode->get<std::string>() : "rw";
                std::string spec = src->get<std::string>() + ":" + dst->get<std::string>();
                if (mode_text.find("ro") != std::string::npos) spec += ":ro";
                request.volumes.push_back(std::move(spec));
            }
        if (const json* ns = member(c, "NetworkSettings"))
            if (const json* nets = member(*ns, "Networks"); nets && nets->is_object() && !nets->empty()) {
                // std::map order: the first name in byte order. The
                // component's alias only where the network takes aliases:
                // the engine refuses one on its default bridge.
                const std::string& network = nets->begin().key();
                request.networks.push_back(network);
                if (docker::takes_aliases(network)) request.network_aliases[network] = {component};
            }
        if (const json* host = member(c, "HostConfig")) request.cap_add = strings(member(*host, "CapAdd"));
        if (const json* labels = member(*config, "Labels"); labels && labels->is_object())
            for (const auto& [k, v] : labels->items()) {
                if (!v.is_string() || k == "qvr.labels/component" || k == "qvr.labels/replica-index") continue;
                request.labels[k] = v.get<std::string>();
            }
        request.labels["qvr.labels/component"] = component;
        request.labels["qvr.labels/replica-index"] = std::to_string(index);
        if (std::vector<std::string> cmd = strings(member(*config, "Cmd")); !cmd.empty()) request.command = std::move(cmd);

        handler_log->debug("scale: docker {}", docker::joined_args(docker::cli::create_args(request)));
        try {
            runtime().launch(request);
        } catch (const kl::Error& e) {
            if (const auto* refusal = e.payload<docker::StepRefusal>())
                throw kl::Error(fmt::format("docker run for `{}` failed: {}", name, refusal->message));
            throw kl::Error(fmt::format("docker run failed: {}", e.root_cause()));
        }
    }

    std::unique_ptr<docker::Runtime> own_runtime_;
    const FrameWriter& write_;
    SessionState& state_;
    const HandlerOptions& options_;
    const LinePrinter& print_;
};

}  // namespace

bool is_docker_name(std::string_view name) {
    static const RE2 pattern("[a-zA-Z0-9][a-zA-Z0-9_.-]*");
    return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern);
}

std::optional<bool> is_managed_container(docker::Runtime& rt, const std::string& name,
                                         const std::filesystem::path& adopted_root) {
    const std::optional<std::map<std::string, std::string>> labels = container_labels(rt, name);
    if (!labels) return std::nullopt;
    return labels_managed(*labels) || adopted(name, adopted_root);
}

HandlerResult handle_server_message(std::string_view text, const FrameWriter& write, SessionState& state,
                                    const HandlerOptions& options, const LinePrinter& print) {
    return Handler(write, state, options, print).message(text);
}

}  // namespace kl::daemon
