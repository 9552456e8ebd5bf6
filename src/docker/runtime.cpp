#include "docker/runtime.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "docker/cli_host_listings.hpp"
#include "docker/cli_proxy.hpp"
#include "docker/cli_slots.hpp"
#include "docker/cli_takeover.hpp"
#include "docker/common.hpp"
#include "docker/container_document.hpp"
#include "docker/document_look.hpp"
#include "docker/forms.hpp"
#include "docker/identity.hpp"
#include "docker/image_config.hpp"
#include "docker/refusal.hpp"
#include "http/transport.hpp"

namespace kl::docker {

namespace {

// How many inspects of one batch are in flight at once, each on its own
// connection: enough to keep the engine busy while the answers are read.
constexpr std::size_t kInspectsInFlight = 4;

// inspect_summary's answer for one target, its kl::Error kept.
SummaryAnswer summary_answer(Runtime& docker, const std::string& target) {
    SummaryAnswer answer;
    try {
        answer.summary = docker.inspect_summary(target);
    } catch (const Error&) {
        answer.failure = std::current_exception();
    }
    return answer;
}

// A look made of separate questions: the state when taken, each reading when
// asked for.
class AskingLook final : public ContainerLook {
public:
    AskingLook(Runtime& docker, std::string name, ContainerState state)
        : ContainerLook(std::move(state)), docker_(docker), name_(std::move(name)) {}
    Reading reading(InspectReading what) const override { return docker_.read_container(name_, what); }

private:
    Runtime& docker_;
    std::string name_;
};

// The runtime over a real engine. The back-end is chosen at the first call:
// the command line when KESTROLANE_DOCKER_BIN is set, else by one ping.
// Version and container-existence questions that the Engine API fails fall
// back to the command line; logs and Go-template inspection always use the
// command line. A question or probe that reads one container takes what it
// needs from the inspect document that resolves the name exactly: one call
// on either back-end.
class EngineRuntime final : public Runtime {
public:
    Backend backend() override {
        choose();
        return engine_ ? Backend::engine_api : Backend::command_line;
    }

    bool is_available() override {
        if (engine()) return true;
        try {
            // The client answering its version is enough, the engine down
            // or not: every call after this one says what went wrong.
            return cli_call([] { return cli::run_docker({"--version"}, CallLimits::query); }).success();
        } catch (const Error&) {
            return false;  // docker cannot be started, or did not answer
        }
    }

    std::string version() override {
        if (auto* e = engine()) {
            try {
                return api_call([&] { return api::version(*e); });
            } catch (const Error&) {
                // The command line may still reach the engine (a TCP DOCKER_HOST).
            }
        }
        try {
            return cli_call([] { return cli::version(); });
        } catch (const Error&) {
            // No engine answers: the client's own version, which it gives
            // without one.
        }
        return cli::client_version();
    }

    bool container_exists(const std::string& name) override {
        require_name(name, "container name");
        if (auto* e = engine()) {
            try {
                return api_call([&] { return api::container_exists(*e, name); });
            } catch (const Error&) {
                // Fall back to the command line, which reports its own failure.
            }
        }
        return cli_call([&] { return cli::container_exists(name); });
    }

    std::shared_ptr<const ContainerDocument> inspect_container(const std::string& name) override {
        require_name(name, "container name");
        const auto found = inspected(name);
        if (found.resolution.presence == Presence::absent) return nullptr;
        if (found.resolution.presence == Presence::unknown) throw Error(found.resolution.failure);
        return found.document;
    }

    void remove(const std::string& name) override {
        // Acted on by the id the name resolved to; told of by the name.
        const std::string id = id_to_change(name, "Failed to remove container");
        if (auto* e = engine()) return api_call([&] { api::remove(*e, id, name); });
        cli_call([&] { cli::remove(id, name); });
    }

    ContainerDiagnosis diagnose_container(const std::string& name) override {
        require_name(name, "container name");
        // One inspect resolves the name and tells the state.
        const auto found = inspected(name);
        if (found.resolution.presence == Presence::absent) throw Error(fmt::format("Container '{}' not found", name));
        if (found.resolution.presence == Presence::unknown) throw Error(found.resolution.failure);
        return found.document->diagnosis();
    }

    std::string container_logs(const std::string& name, std::uint64_t lines) override {
        return on_container(
            // Docker's error output, untrimmed, is the logs of a name it
            // does not know.
            name, Via::command_line, [&] { return no_such_container(name) + "\n"; },
            [&](const std::string& id) { return cli_call([&] { return cli::container_logs(id, lines); }); });
    }

    ContainerLogStreams container_log_streams(const std::string& name, std::uint64_t lines) override {
        return on_container(
            name, Via::command_line, [&] { return ContainerLogStreams{"", no_such_container(name) + "\n"}; },
            [&](const std::string& id) { return cli_call([&] { return cli::container_log_streams(id, lines); }); });
    }

    bool network_exists(const std::string& name) override { return network_presence(name) == Presence::present; }

    std::string docker_inspect_format(const std::string& container, const std::string& format) override {
        if (cli_silent_) return {};
        const auto found = resolve_quietly(container);
        if (found.presence != Presence::present) return {};
        try {
            return cli_call([&] { return cli::inspect_format(found.id, format); });
        } catch (const Error&) {
            return {};
        }
    }

    std::string create_container(const ContainerCreate& request) override {
        check_launch_environment(request_environment(request));
        if (auto* e = engine()) return api_call([&] { return api::create_container(*e, request); });
        return cli_call([&] { return cli::create_container(request); });
    }

    void start_created(const std::string& id, const std::string& name) override {
        if (auto* e = engine()) return api_call([&] { api::start_container(*e, id, name); });
        cli_call([&] { cli::start_container(id, name); });
    }

    void connect_created(const std::string& network, const std::string& id, const std::string& name,
                         const std::vector<std::string>& aliases) override {
        if (auto* e = engine()) return api_call([&] { api::connect_network(*e, network, id, name, aliases); });
        cli_call([&] { cli::connect_network(network, id, name, aliases); });
    }

    void connect_created_endpoint(const std::string& network, const std::string& id, const std::string& name,
                                  const std::string& endpoint) override {
        if (auto* e = engine()) return api_call([&] { api::connect_endpoint(*e, network, id, name, endpoint); });
        cli_call([&] { cli::connect_endpoint(network, id, name, endpoint); });
    }

    void start_container(const std::string& name) override {
        const std::string id = id_to_launch(name, fmt::format("failed to invoke docker for `start {}`", name),
                                            fmt::format("docker start `{}`", name), DockerCommand::start);
        if (auto* e = engine()) return api_call([&] { api::start_container(*e, id, name, name); });
        cli_call([&] { cli::start_container(id, name, name); });
    }

    void connect_network(const std::string& network, const std::string& container,
                         const std::vector<std::string>& aliases) override {
        const std::string id = id_to_launch(
            container, fmt::format("failed to invoke docker for `network connect {}` on `{}`", network, container),
            fmt::format("docker network connect `{}` on `{}`", network, container), DockerCommand::network_connect);
        if (auto* e = engine()) return api_call([&] { api::connect_network(*e, network, id, container, aliases); });
        cli_call([&] { cli::connect_network(network, id, container, aliases); });
    }

    // The launch already fails with its own error: a failed clean-up is
    // only logged, under the back-end that was asked.
    void remove_failed_launch(const std::string& id, const std::string& name) override {
        auto* e = engine();
        try {
            if (e) return api_call([&] { api::remove_after_failed_launch(*e, id); });
            cli_call([&] { cli::remove_after_failed_launch(id); });
        } catch (const Error& error) {
            log_for(e ? kApiTarget : kCliTarget)
                .warn("Failed to remove container {} after its failed launch: {}", name, error.message());
        }
    }

    void force_remove(const std::string& name) override {
        const auto found = resolve_quietly(name);
        if (found.presence != Presence::present) return;
        if (auto* e = engine()) return probe(api_silent_, [&] { api::force_remove(*e, found.id); });
        probe(cli_silent_, [&] { cli::force_remove(found.id); });
    }

    std::optional<NetworkRefusal> create_network(const std::string& name,
                                                 const std::optional<std::string>& subnet) override {
        if (auto* e = engine()) return api_call([&] { return api::create_network(*e, name, subnet); });
        return cli_call([&] { return cli::create_network(name, subnet); });
    }

    std::optional<NetworkRefusal> create_network_with_driver(const std::string& name,
                                                             const std::optional<std::string>& driver,
                                                             bool attachable) override {
        if (auto* e = engine())
            return api_call([&] { return api::create_network_with_driver(*e, name, driver, attachable); });
        return cli_call([&] { return cli::create_network_with_driver(name, driver, attachable); });
    }

    std::vector<std::string> network_ids() override {
        if (auto* e = engine()) return probe(api_silent_, [&] { return api::network_ids(*e); });
        return probe(cli_silent_, [&] { return cli::network_ids(); });
    }

    SubnetListing network_subnets(const std::vector<std::string>& networks) override {
        if (auto* e = engine()) return probe(api_silent_, [&] { return api::network_subnets(*e, networks); });
        return probe(cli_silent_, [&] { return cli::network_subnets(networks); });
    }

    // The probes that read one container take its document from the one
    // inspect that resolves its name.
    std::optional<std::string> container_image_id(const std::string& name) override {
        const auto document = document_quietly(name);
        if (!document) return std::nullopt;
        std::string id = trim(document->image_id());
        if (id.empty()) return std::nullopt;
        return id;
    }

    std::optional<ContainerOwner> container_owner(const std::string& name) override {
        if (!is_probe_name(name)) return std::nullopt;
        const auto found = inspected(name);
        if (found.resolution.presence == Presence::absent) return std::nullopt;
        if (found.resolution.presence == Presence::present) return found.document->owner();
        // Docker could not say: asking it again reports why in the call's
        // own words.
        if (auto* e = engine()) return api_call([&] { return api::container_owner(*e, name); });
        return cli_call([&] { return cli::container_owner(name); });
    }

    std::optional<std::vector<ContainerMount>> container_mounts(const std::string& name) override {
        const auto document = document_quietly(name);
        if (!document) return std::nullopt;
        return document->mounts();
    }

    std::optional<ContainerEnvironment> container_environment(const std::string& name) override {
        const auto document = document_quietly(name);
        if (!document) return std::nullopt;
        return document->environment();
    }


    std::optional<std::string> rename_container(const std::string& name, const std::string& new_name) override {
        return change_found(DockerCommand::rename, name, [&](const std::string& id) {
            if (auto* e = engine()) return api_call([&] { return api::rename_container(*e, id, new_name, name); });
            return cli_call([&] { return cli::rename_container(id, new_name, name); });
        });
    }

    std::optional<std::string> stop_container(const std::string& name, std::chrono::seconds grace) override {
        return change_found(DockerCommand::stop, name, [&](const std::string& id) {
            if (auto* e = engine()) return api_call([&] { return api::stop_container(*e, id, grace); });
            return cli_call([&] { return cli::stop_container(id, grace); });
        });
    }

    std::optional<ContainerSummary> inspect_summary(const std::string& target) override {
        // The one inspect that resolves the target exactly is the one
        // summarised: one request, or one docker run.
        if (is_probe_name(target)) {
            if (auto* e = engine()) return api_call([&] { return api::inspect_summary_exactly(*e, target); });
            return cli_call([&] { return cli::inspect_summary_exactly(target); });
        }
        // A name no call may ask Docker about is passed on: each back-end
        // refuses it in its own words.
        if (auto* e = engine()) return api_call([&] { return api::inspect_summary(*e, target); });
        return cli_call([&] { return cli::inspect_summary(target); });
    }

    std::vector<SummaryAnswer> inspect_summaries(const std::vector<std::string>& targets) override {
        auto* e = engine();
        // The command line, one target, or a name only a back-end's own
        // words refuse: one after another.
        if (!e || targets.size() < 2 || !std::all_of(targets.begin(), targets.end(), is_probe_name))
            return Runtime::inspect_summaries(targets);

        // The other connections; a connection that cannot be opened leaves
        // fewer in flight.
        std::vector<api::Engine> others;
        try {
            while (others.size() + 1 < std::min(kInspectsInFlight, targets.size())) others.push_back(e->another());
        } catch (const Error& error) {
            log_for(kApiTarget).debug("Another connection to the engine could not be opened: {}", error.message());
        }

        const std::size_t n = targets.size();
        std::vector<SummaryAnswer> answers(n);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> silenced{false};
        // A worker takes the next target only while no inspect has run out
        // of time, and answers every target it takes: the targets before
        // `next` are answered, those after it never asked.
        const auto work = [&](api::Engine& engine) {
            while (!silenced.load()) {
                const std::size_t i = next.fetch_add(1);
                if (i >= n) return;
                try {
                    answers[i].summary = api::inspect_summary_exactly(engine, targets[i]);
                } catch (const Error& error) {
                    answers[i].failure = std::current_exception();
                    if (is_no_answer(error)) silenced = true;
                } catch (...) {
                    answers[i].failure = std::current_exception();
                    silenced = true;  // rethrown below, as the call would have thrown it
                }
            }
        };
        {
            std::vector<std::jthread> threads;
            threads.reserve(others.size());
            for (auto& other : others) {
                api::Engine* connection = &other;
                try {
                    threads.emplace_back([&work, connection] { work(*connection); });
                } catch (const std::system_error&) {
                    break;  // no thread to spare: fewer in flight
                }
            }
            work(*e);
        }

        // As one after another: once an inspect has run out of time the
        // engine is not asked again, and every target after it is asked as
        // the runtime asks after such a call (through the command line).
        const std::size_t asked = std::min(next.load(), n);
        std::size_t i = 0;
        for (; i < asked; ++i) {
            if (!answers[i].failure) continue;
            try {
                std::rethrow_exception(answers[i].failure);
            } catch (const Error& error) {
                if (!is_no_answer(error)) continue;
            }
            api_silent_ = true;
            ++i;
            break;
        }
        for (; i < n; ++i) answers[i] = summary_answer(*this, targets[i]);
        return answers;
    }

    ContainerState container_state(const std::string& name) override {
        if (!is_probe_name(name)) return {};
        const auto found = inspected_quietly(name);
        if (found.resolution.presence == Presence::absent) return absent_container();
        if (found.resolution.presence == Presence::unknown) return {};
        return found.document->state();
    }

    Presence volume_presence(const std::string& name) override { return presence(api::ObjectKind::volume, name); }
    Presence image_presence(const std::string& reference) override {
        return presence(api::ObjectKind::image, reference);
    }
    Presence network_presence(const std::string& name) override {
        // A name no call may ask about tells nothing, as before any resolution.
        if (!is_probe_name(name)) return Presence::unknown;
        if (auto* e = engine()) return probe(api_silent_, [&] { return api::resolve_network(*e, name); }).presence;
        return probe(cli_silent_, [&] { return cli::resolve_network(name); }).presence;
    }

    void list_running_with_label(const std::string& label,
                                 const std::function<void(const ListedContainer&)>& visit) override {
        if (auto* e = engine()) return api_call([&] { api::list_running_with_label(*e, label, visit); });
        cli_call([&] { cli::list_running_with_label(label, visit); });
    }

    std::string inspect_all_containers() override {
        if (auto* e = engine()) return api_call([&] { return api::inspect_all_containers(*e); });
        return cli_call([] { return cli::inspect_all_containers(cli::query_runner()); });
    }

    std::vector<PublishedPortsRow> published_ports() override {
        if (auto* e = engine()) return api_call([&] { return api::published_ports(*e); });
        return cli_call([] { return cli::published_ports(cli::query_runner()); });
    }

    std::vector<std::string> network_names() override {
        if (auto* e = engine()) return api_call([&] { return api::network_names(*e); });
        return cli_call([] { return cli::network_names(cli::query_runner()); });
    }

    // -- images and volumes of an upgrade --
    std::optional<std::string> pull(const std::string& reference) override {
        if (auto* e = engine()) return pull_call(api_silent_, [&] { return api::pull(*e, reference); });
        return pull_call(cli_silent_, [&] { return cli::pull(reference); });
    }

    std::optional<std::string> pull_whole_error(const std::string& reference) override {
        // docker pull ends its error output with a line break; the engine's
        // refusal is worded as that output so both back-ends show the same.
        if (auto* e = engine())
            return pull_call(api_silent_, [&]() -> std::optional<std::string> {
                auto refused = api::pull(*e, reference);
                if (refused && (refused->empty() || refused->back() != '\n')) refused->push_back('\n');
                return refused;
            });
        return pull_call(cli_silent_, [&] { return cli::pull_whole_error(reference); });
    }

    void pull_for_launch(const std::string& reference,
                         const std::function<void(const std::string&)>& warn) override {
        if (auto* e = engine()) return pull_call(api_silent_, [&] { api::pull_for_launch(*e, reference, warn); });
        pull_call(cli_silent_, [&] {
            if (auto said = cli::pull_for_launch(reference)) warn(*said);
        });
    }

    std::optional<std::string> create_volume(const std::string& name) override {
        if (auto* e = engine()) return api_call([&] { return api::create_volume(*e, name); });
        return cli_call([&] { return cli::create_volume(name); });
    }

    std::string volume_mountpoint(const std::string& name) override {
        if (auto* e = engine()) return probe(api_silent_, [&] { return api::volume_mountpoint(*e, name); });
        return probe(cli_silent_, [&] { return cli::volume_mountpoint(name); });
    }

    kl::ProcessResult pull_image(const std::string& reference) override {
        if (auto* e = engine())
            return pull_call(api_silent_, [&] {
                kl::ProcessResult r;
                if (auto refused = api::pull(*e, reference)) {
                    r.exit_code = 1;
                    r.err = std::move(*refused);
                } else {
                    r.exit_code = 0;
                }
                return r;
            });
        return pull_call(cli_silent_, [&] { return cli::pull_image(reference); });
    }

    // The build always runs the docker executable (runtime.hpp).
    kl::ProcessResult build_image(const ImageBuild& build) override {
        return cli_call([&] { return cli::build_image(build); });
    }

    ExecOutput run_throwaway(const std::string& image, const std::vector<std::string>& binds,
                             const std::vector<std::string>& command, std::chrono::milliseconds limit) override {
        // docker reads the reference before it asks the engine: a reference
        // it cannot read ends the run as docker ends it then, whichever
        // back-end runs it (and a command line never gets one it would
        // read as an option).
        if (const auto why = reference_refusal(image)) {
            const CommandRefusal refusal = refused_by_docker(DockerCommand::run, *why);
            return ExecOutput{refusal.exit_code, {}, refusal.err};
        }
        if (auto* e = engine()) return api_call([&] { return api::run_throwaway(*e, image, binds, command, limit); });
        return cli_call([&] { return cli::run_throwaway(image, binds, command, limit); });
    }

    // Taking over customer containers: always the command line, and the
    // container resolved there.
    TakeoverRun takeover_inspect(const std::string& target) override {
        require_name(target, "container name");
        // Only a container: an image of that name, or a container whose id
        // merely begins with it, answers as Docker answers for no object.
        return takeover_on(target, no_such_object(target),
                           [&](const std::string& id) { return takeover({"inspect", id}, CallLimits::query); });
    }
    TakeoverRun takeover_inspect_format(const std::string& target, const std::string& format) override {
        require_name(target, "container name");
        return takeover_on(target, no_such_object(target), [&](const std::string& id) {
            return takeover({"inspect", "--format", format, id}, CallLimits::query);
        });
    }
    TakeoverRun takeover_image_inspect(const std::string& reference) override {
        return takeover({"image", "inspect", require_name(reference, "image")}, CallLimits::query);
    }
    TakeoverRun takeover_update_restart(const std::string& container, const std::string& policy) override {
        require_name(container, "container name");
        return takeover_on(container, no_such_container(container), [&](const std::string& id) {
            return takeover({"update", "--restart=" + policy, id}, CallLimits::change);
        });
    }
    TakeoverRun takeover_rename(const std::string& container, const std::string& new_name) override {
        require_name(container, "container name");
        require_name(new_name, "container name");
        return takeover_on(container, no_such_container(container), [&](const std::string& id) {
            return takeover({"rename", id, new_name}, CallLimits::change);
        });
    }
    TakeoverRun takeover_stop(const std::string& container, std::chrono::milliseconds limit) override {
        require_name(container, "container name");
        return takeover_on(container, no_such_container(container),
                           [&](const std::string& id) { return takeover({"stop", id}, limit); });
    }
    TakeoverRun takeover_start(const std::string& container) override {
        require_name(container, "container name");
        return takeover_on(container, no_such_container(container),
                           [&](const std::string& id) { return takeover({"start", id}, CallLimits::change); });
    }
    TakeoverRun takeover_remove(const std::string& container) override {
        require_name(container, "container name");
        return takeover_on(container, no_such_container(container),
                           [&](const std::string& id) { return takeover({"rm", "-f", id}, CallLimits::change); });
    }

    // Instance inspection.
    Reading read_container(const std::string& name, InspectReading what) override {
        return on_container(
            name, Via::chosen, [&] { return Reading{false, {}, no_such_object(name)}; },
            [&](const std::string& id) {
                if (auto* e = engine()) return api_call([&] { return api::read_container(*e, id, what); });
                return cli_call([&] { return cli::read_container(id, what); });
            });
    }

    std::string list_containers(ContainerListing listing) override {
        // The listing of every container the looks were read from answers
        // the one listing of them all the command asked for with them.
        if (listing == ContainerListing::all && every_listed_) {
            const auto every = std::exchange(every_listed_, {});
            return api::listed_containers_text(*every);
        }
        if (auto* e = engine()) return api_call([&] { return api::list_containers(*e, listing); });
        return cli_call([&] { return cli::list_containers(listing); });
    }

    std::shared_ptr<const ContainerLook> look_at_container(const std::string& name) override {
        std::shared_ptr<const ContainerLook> look;
        if (!is_probe_name(name)) {
            // Never asked about (an empty name, one docker would read as an
            // option), yet no container carries such a name: Docker has
            // none, once it answers at all.
            if (is_available()) return absent_look(name);
        } else {
            // The one inspect that resolves the name exactly gives the state
            // and every reading.
            const auto found = inspected_quietly(name);
            if (found.resolution.presence == Presence::absent) return absent_look(name);
            if (found.document) look = look_from_document(name, found.document->json(), {});
        }
        if (look) return look;
        // Docker could not tell: each reading asks again and says why.
        return std::make_shared<AskingLook>(*this, name, ContainerState{});
    }

    std::vector<std::shared_ptr<const ContainerLook>> look_at_containers(
        const std::vector<std::string>& names, const std::vector<std::string>& ids) override {
        std::vector<std::shared_ptr<const ContainerLook>> looks;
        if (auto* e = engine()) {
            const auto asker = [this](const std::string& name) -> ReadingAsker {
                return [this, name](InspectReading what) { return read_container(name, what); };
            };
            // A listing begun ahead is read once: a later look takes its own.
            auto early = std::exchange(early_listing_, {});
            looks = probe(api_silent_, [&] {
                if (every_wanted_) {
                    // The command lists every container anyway: that one
                    // listing serves its looks too.
                    auto every = early.valid() ? early.get() : api::list_every_container(*e);
                    every_listed_ = every;
                    return api::look_at_containers(every, names, asker);
                }
                // The home's own containers are read, however many others
                // the engine holds. A labelled listing begun ahead serves
                // when the records know no ids after all.
                return api::look_at_home_containers(*e, names, ids, early.valid() ? early.get() : nullptr, asker);
            });
        } else {
            looks = probe(cli_silent_, [&] { return cli::look_at_containers(names); });
        }
        looks.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!looks[i]) looks[i] = look_at_container(names[i]);
        return looks;
    }

    void expect_every_container_listed() override { every_wanted_ = true; }

    void expect_looks_at_containers(const std::string& first_id) override {
        auto* e = engine();
        // With ids known, the listing of those ids is taken once the
        // records are read; nothing is begun for it.
        if (!e || early_listing_.valid() || (!every_wanted_ && api::is_listable_id(first_id))) return;
        try {
            auto other = std::make_shared<api::Engine>(e->another());
            const bool every = every_wanted_;
            early_listing_ = std::async(std::launch::async, [other, every] {
                return every ? api::list_every_container(*other) : api::list_labelled_containers(*other);
            });
        } catch (const std::exception& error) {
            // No connection or thread to spare: the look takes the listing itself.
            log_for(kApiTarget).debug("The listing of every container could not be begun early: {}", error.what());
        }
    }

    std::optional<std::string> disconnect_network(const std::string& network, const std::string& container) override {
        require_name(network, "network name");
        return change_found(DockerCommand::network_disconnect, container, [&](const std::string& id) {
            if (auto* e = engine()) return api_call([&] { return api::disconnect_network(*e, network, id); });
            return cli_call([&] { return cli::disconnect_network(network, id); });
        });
    }

    // Removing instances and leftovers (undeploy, gc).
    std::vector<ContainerRow> list_containers(const std::optional<std::string>& label) override {
        if (auto* e = engine()) return api_call([&] { return api::list_containers(*e, label); });
        return cli_call([&] { return cli::list_containers(label); });
    }


    std::optional<std::uint64_t> network_container_count(const std::string& name) override {
        if (auto* e = engine()) return probe(api_silent_, [&] { return api::network_container_count(*e, name); });
        return probe(cli_silent_, [&] { return cli::network_container_count(name); });
    }

    std::vector<std::string> list_volume_names(bool dangling_only) override {
        if (auto* e = engine()) return api_call([&] { return api::volume_names(*e, dangling_only); });
        return cli_call([&] { return cli::volume_names(dangling_only); });
    }

    std::optional<std::map<std::string, std::string>> volume_sizes() override {
        // Not a probe that silences its back-end: a report that takes long
        // says nothing about the engine's other answers.
        try {
            if (auto* e = engine()) return api::volume_sizes(*e);
            return cli::volume_sizes();
        } catch (const Error&) {
            return std::nullopt;
        }
    }

    std::vector<std::string> list_volume_names_labelled(const std::string& label) override {
        if (auto* e = engine()) return api_call([&] { return api::volume_names_labelled(*e, label); });
        return cli_call([&] { return cli::volume_names_labelled(label); });
    }

    std::optional<std::string> remove_container_forced(const std::string& target) override {
        return change_found(DockerCommand::rm, target, [&](const std::string& id) {
            if (auto* e = engine()) return api_call([&] { return api::remove_container_forced(*e, id); });
            return cli_call([&] { return cli::remove_container_forced(id); });
        });
    }

    std::optional<std::string> remove_network(const std::string& name) override {
        require_name(name, "network name");
        const auto found = resolve_network(name);
        // Docker's own refusal for a network it does not have: a network
        // whose id merely begins with the name is another one.
        if (found.presence == Presence::absent)
            return refusal_text(refused(DockerCommand::network_rm, fmt::format("network {} not found", name)));
        if (found.presence == Presence::unknown) throw Error(found.failure);
        if (auto* e = engine()) return api_call([&] { return api::remove_network(*e, found.id); });
        return cli_call([&] { return cli::remove_network(found.id); });
    }

    std::optional<std::string> remove_volume(const std::string& name) override {
        if (auto* e = engine()) return api_call([&] { return api::remove_volume(*e, name); });
        return cli_call([&] { return cli::remove_volume(name); });
    }

    ExecOutput exec_in_container(const std::string& container, const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> limit) override {
        require_name(container, "container name");
        return on_container(
            container, Via::chosen,
            [&] {
                const CommandRefusal refusal = missing_container(DockerCommand::exec, container);
                return ExecOutput{refusal.exit_code, {}, refusal.err};
            },
            [&](const std::string& id) {
                ExecOutput output = [&] {
                    if (auto* e = engine()) return api_call([&] { return api::exec_capture(*e, id, argv, limit); });
                    return cli_call([&] { return cli::exec_in_container(id, argv, limit); });
                }();
                output.err = paused_as_asked(std::move(output.err), id, container);
                return output;
            });
    }

    std::string container_log_text(const std::string& name, std::uint64_t lines) override {
        require_name(name, "container name");
        return on_container(
            name, Via::command_line, [&] { return no_such_container(name) + "\n"; },
            [&](const std::string& id) { return cli_call([&] { return cli::container_log_text(id, lines); }); });
    }

    std::vector<ListedContainer> list_containers_labelled(const std::string& label) override {
        if (auto* e = engine()) return api_call([&] { return api::list_containers_labelled(*e, label); });
        return cli_call([&] { return cli::list_containers_labelled(label); });
    }

    // -- interactive update --
    std::optional<std::string> restart_container(const std::string& name) override {
        return change_found(
            DockerCommand::restart, name,
            [&](const std::string& id) {
                if (auto* e = engine()) return api_call([&] { return api::restart_container(*e, id, name); });
                return cli_call([&] { return cli::restart_container(id, name); });
            },
            Refusal::whole);
    }

    // -- installing the engine --
    std::optional<int> install_engine(const std::string& installer) override {
        const auto status = cli::install_engine(installer);
        // What was chosen, and which back-end fell silent, was said of the
        // host before the engine existed.
        chosen_ = false;
        engine_.reset();
        api_silent_ = false;
        cli_silent_ = false;
        docker_api_versions_.reset();
        return status;
    }

    // Operator commands: always the docker executable (runtime.hpp).
    RunOutcome exec_with_input(const ExecRun& run) override {
        return on_container(
            run.container, Via::command_line, [&] { return refused_run(run.container); },
            [&](const std::string& id) {
                ExecRun exact = run;
                exact.container = id;
                RunOutcome outcome = cli::exec_with_input(exact);
                outcome.err = paused_as_asked(std::move(outcome.err), id, run.container);
                return outcome;
            });
    }
    RunOutcome container_operation(const std::string& operation, const std::string& container,
                                   std::chrono::seconds limit) override {
        return on_container(
            container, Via::command_line,
            [&] {
                // docker start closes its refusal with a line of its own.
                if (operation != "start") return refused_run(container);
                const CommandRefusal refusal = missing_container(DockerCommand::start, container);
                return RunOutcome{{}, refusal.err, refusal.exit_code, false};
            },
            [&](const std::string& id) {
                RunOutcome outcome = cli::container_operation(operation, id, limit);
                // Docker echoes the container it was given, and names it so in
                // the closing line of a refused start and in a refused
                // restart; the operator named it.
                if (trim(outcome.out) == id) outcome.out = container + "\n";
                if (operation == "restart") outcome.err = restart_refusal_asked_as(std::move(outcome.err), id, container);
                const std::string closing = "Error: failed to start containers: " + id + "\n";
                if (outcome.err.ends_with(closing))
                    outcome.err.replace(outcome.err.size() - closing.size(), closing.size(),
                                        "Error: failed to start containers: " + container + "\n");
                return outcome;
            });
    }

    // A docker command line of the caller's: always the docker executable,
    // and a run that outlived its limit is the caller's to report, so it
    // does not silence the command line for later calls.
    kl::ProcessResult run_command_line(const std::vector<std::string>& args,
                                       std::optional<std::chrono::milliseconds> limit) override {
        return cli::run_command_line(args, limit);
    }

    // The proxy's container.
    ProxyAnswer running_names_and_images() override {
        if (auto* e = engine()) return api_call([&] { return api::running_names_and_images(*e); });
        return cli_call([] { return cli::running_names_and_images(); });
    }
    ProxyAnswer command_and_binds(const std::string& container, bool with_binds) override {
        return on_container(
            container, Via::chosen, [&] { return ProxyAnswer{false, {}, no_such_object(container) + "\n"}; },
            [&](const std::string& id) {
                if (auto* e = engine()) return api_call([&] { return api::command_and_binds(*e, id, with_binds); });
                return cli_call([&] { return cli::command_and_binds(id, with_binds); });
            });
    }
    ProxyAnswer running_containers_json(const std::optional<std::string>& label) override {
        if (auto* e = engine()) return api_call([&] { return api::running_containers_json(*e, label); });
        return cli_call([&] { return cli::running_containers_json(label); });
    }
    ProxyAnswer inspect_document(const std::string& container) override {
        return on_container(
            container, Via::chosen, [&] { return ProxyAnswer{false, {}, no_such_object(container) + "\n"}; },
            [&](const std::string& id) {
                if (auto* e = engine()) return api_call([&] { return api::container_document(*e, id); });
                return cli_call([&] { return cli::inspect_document(id); });
            });
    }

    // The deploy's needs.
    TakeoverRun health_and_status(const std::string& container) override {
        return on_container(
            container, Via::chosen, [&] { return TakeoverRun{1, {}, no_such_object(container) + "\n"}; },
            [&](const std::string& id) {
                if (auto* e = engine()) return api_call([&] { return api::health_and_status(*e, id); });
                return cli_call([&] { return cli::health_and_status(id); });
            });
    }
    TakeoverRun exec_with_env(const std::string& container, const KeyValueList& env,
                              const std::vector<std::string>& argv, std::chrono::milliseconds limit) override {
        require_name(container, "container name");
        return on_container(
            container, Via::chosen,
            [&] {
                const CommandRefusal refusal = missing_container(DockerCommand::exec, container);
                return TakeoverRun{refusal.exit_code, {}, refusal.err};
            },
            [&](const std::string& id) {
                if (auto* e = engine())
                    return api_call([&] {
                        ExecOutput run = api::exec_capture(*e, id, argv, limit, {env.begin(), env.end()});
                        return TakeoverRun{run.exit_code, std::move(run.out), std::move(run.err)};
                    });
                return cli_call([&] { return cli::exec_with_env(id, env, argv, limit); });
            });
    }

private:
    TakeoverRun takeover(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
        return cli_call([&] { return cli::takeover_run(args, limit); });
    }
    // A takeover run on the container `reference` names exactly; `missing`
    // is its error output when there is none.
    // Docker is asked by the id `reference` resolved to; the closing line of
    // a refused start or rename names the container as the caller asked for
    // it, as `docker <verb> <reference>` prints it.
    template <class Act>
    TakeoverRun takeover_on(const std::string& reference, std::string missing, Act&& act) {
        return on_container(
            reference, Via::command_line, [&] { return TakeoverRun{1, {}, std::move(missing) + "\n"}; },
            [&](const std::string& id) {
                TakeoverRun run = act(id);
                if (reference == id) return run;
                for (const char* closing : {"Error: failed to start containers: ", "Error: failed to rename container named "}) {
                    const std::string by_id = std::string(closing) + id + "\n";
                    if (run.err.ends_with(by_id))
                        run.err.replace(run.err.size() - by_id.size(), by_id.size(), std::string(closing) + reference + "\n");
                }
                return run;
            });
    }

    // An exec's refusal of a paused container asked for by `id`: Docker
    // names a paused container as it was given (other refusals name it by
    // id, whatever was given), so it reads as `docker exec <asked_as>`.
    static std::string paused_as_asked(std::string err, const std::string& id, const std::string& asked_as) {
        const std::string paused = "Container " + id + " is paused,";
        if (const auto at = err.find(paused); at != std::string::npos)
            err.replace(at, paused.size(), "Container " + asked_as + " is paused,");
        return err;
    }

    // What Docker itself answers about a container no one has, so that
    // callers reading its texts read a missing container as before.
    static std::string no_such_object(const std::string& name) { return "Error: No such object: " + name; }
    // `command` refused for a container no one has, as docker refuses it.
    static CommandRefusal missing_container(DockerCommand command, const std::string& name) {
        return refused(command, "No such container: " + name, name);
    }
    static std::string no_such_container(const std::string& name) { return daemon_says("No such container: " + name); }
    static RunOutcome refused_run(const std::string& name) {
        RunOutcome outcome;
        outcome.err = no_such_container(name) + "\n";
        outcome.exit_code = 1;
        return outcome;
    }

    // A name no call may ask Docker about (empty, or read as an option) is
    // passed on as it is: each call refuses it in its own way.
    static ResolvedContainer passed_on(const std::string& reference) {
        ResolvedContainer r;
        r.presence = Presence::present;
        r.id = reference;
        return r;
    }
    // Which back-end resolves a reference: the one the runtime chose, or
    // the docker executable for the calls that always run it.
    enum class Via { chosen, command_line };
    // The container a reference means exactly (see identity.hpp). A
    // reference Docker could not be asked about is unknown.
    ResolvedContainer resolve(const std::string& reference, Via via = Via::chosen) {
        if (!is_probe_name(reference)) return passed_on(reference);
        if (via == Via::chosen)
            if (auto* e = engine()) return api_call([&] { return api::resolve_container(*e, reference); });
        return cli_call([&] { return cli::resolve_container(reference); });
    }
    // A call that reads or acts on one container: `act` on the full id the
    // reference resolves to; `missing` gives the call's own answer for a
    // container no one has by that exact name or id (never one whose id
    // merely begins with it). When Docker cannot tell, its text is thrown,
    // but a run that Docker refused ends as docker ended then (run_refused).
    template <class Missing, class Act>
    auto on_container(const std::string& reference, Via via, Missing&& missing, Act&& act)
        -> decltype(act(reference)) {
        using Answer = decltype(act(reference));
        const auto found = resolve(reference, via);
        if (found.presence == Presence::absent) return missing();
        if (found.presence == Presence::unknown) {
            if constexpr (is_run<Answer>)
                if (found.refusal) return run_refused<Answer>(*found.refusal);
            throw Error(found.failure);
        }
        return act(found.id);
    }
    // The answers of runs: how a docker run ended, a refusal included.
    template <class T>
    static constexpr bool is_run = std::is_same_v<T, ExecOutput> || std::is_same_v<T, TakeoverRun> ||
                                   std::is_same_v<T, RunOutcome> || std::is_same_v<T, Reading> ||
                                   std::is_same_v<T, ProxyAnswer> || std::is_same_v<T, ContainerLogStreams> ||
                                   std::is_same_v<T, std::string>;
    template <class T>
    static T run_refused(const CommandRefusal& r) {
        if constexpr (std::is_same_v<T, ExecOutput>) return ExecOutput{r.exit_code, {}, r.err};
        if constexpr (std::is_same_v<T, TakeoverRun>) return TakeoverRun{r.exit_code, {}, r.err};
        if constexpr (std::is_same_v<T, RunOutcome>) return RunOutcome{{}, r.err, r.exit_code, false};
        if constexpr (std::is_same_v<T, Reading>) return Reading{false, {}, refusal_text(r)};
        if constexpr (std::is_same_v<T, ProxyAnswer>) return ProxyAnswer{false, {}, r.err};
        if constexpr (std::is_same_v<T, ContainerLogStreams>) return ContainerLogStreams{{}, r.err};
        if constexpr (std::is_same_v<T, std::string>) return r.err;
    }
    // The container a reference means exactly, with the document of the one
    // inspect that told it (see identity.hpp); a name no call may ask Docker
    // about is absent.
    InspectedContainer inspected(const std::string& reference) {
        if (auto* e = engine()) return api_call([&] { return api::inspect_container(*e, reference); });
        return cli_call([&] { return cli::inspect_container(reference); });
    }
    // The same for a probe: unknown once the back-end did not answer in time.
    InspectedContainer inspected_quietly(const std::string& reference) {
        if (auto* e = engine()) return probe(api_silent_, [&] { return api::inspect_container(*e, reference); });
        return probe(cli_silent_, [&] { return cli::inspect_container(reference); });
    }
    // The document of the container a reference means exactly; null when
    // it has none or Docker could not tell.
    std::shared_ptr<const ContainerDocument> document_quietly(const std::string& reference) {
        if (!is_probe_name(reference)) return nullptr;
        return inspected_quietly(reference).document;
    }
    // The network a reference means exactly (see identity.hpp). A reference
    // Docker could not be asked about is unknown.
    ResolvedNetwork resolve_network(const std::string& reference) {
        if (auto* e = engine()) return api_call([&] { return api::resolve_network(*e, reference); });
        return cli_call([&] { return cli::resolve_network(reference); });
    }
    // The same for a probe: a back-end that did not answer in time answers
    // unknown, now and for the rest of the runtime's life.
    ResolvedContainer resolve_quietly(const std::string& reference) {
        if (!is_probe_name(reference)) return passed_on(reference);
        if (auto* e = engine()) return probe(api_silent_, [&] { return api::resolve_container(*e, reference); });
        return probe(cli_silent_, [&] { return cli::resolve_container(reference); });
    }
    // How a change's refusal reads: docker's trimmed text, or its standard
    // error whole.
    enum class Refusal { trimmed, whole };
    // A change that answers Docker's refusal, made on the id `name` resolves
    // to; a name no container has is refused as docker refuses `command`.
    template <class F>
    std::optional<std::string> change_found(DockerCommand command, const std::string& name, F&& change,
                                            Refusal shown = Refusal::trimmed) {
        require_name(name, "container name");
        const auto found = resolve(name);
        auto text = [&](const CommandRefusal& r) { return shown == Refusal::whole ? r.err : refusal_text(r); };
        if (found.presence == Presence::absent) return text(missing_container(command, name));
        if (found.presence == Presence::unknown) {
            if (found.refusal) return text(*found.refusal);
            throw Error(found.failure);
        }
        return change(found.id);
    }
    // The id the removal acts on; throws, under `context`, when no container
    // has exactly that name or id, or Docker cannot be asked, and as the
    // command line's removal reads a refusal when Docker refused to tell.
    std::string id_to_change(const std::string& name, const char* context) {
        require_name(name, "container name");
        const auto found = with_context(context, [&] { return resolve(name); });
        if (found.presence == Presence::absent) throw Error(no_such_container(name)).context(context);
        if (found.presence == Presence::unknown) {
            // Docker ran and refused to tell: its removal's refusal.
            if (found.refusal) throw Error("docker rm failed: " + found.refusal->err);
            throw Error(found.failure).context(context);
        }
        return found.id;
    }

    // The id a launch step (`step`, as its texts word it; docker's
    // `command`) acts on. A name no container has exactly is refused as
    // docker refuses the step for a container it does not know; when Docker
    // cannot tell, its text goes under `invoking_words`, the step's own
    // context, and one that did not answer in time under the step's failure.
    std::string id_to_launch(const std::string& name, const std::string& invoking_words, const std::string& step,
                             DockerCommand command) {
        const auto found = invoking(invoking_words, step + " failed", [&] { return resolve(name); });
        if (found.presence == Presence::present) return found.id;
        const auto refused_step = [&](const CommandRefusal& refusal, long status) {
            return Error::with_payload(
                fmt::format("{} failed (exit Some({})): {}", step, refusal.exit_code, refusal_text(refusal)),
                StepRefusal{status, refusal.err});
        };
        if (found.presence == Presence::unknown) {
            // Docker ran and refused to tell (its daemon down): the step's
            // refusal, never a docker that could not be started.
            if (found.refusal) throw refused_step(*found.refusal, 0);
            throw Error(found.failure).context(invoking_words);
        }
        throw refused_step(missing_container(command, name), engine() ? 404 : 0);
    }

    void choose() {
        if (chosen_) return;
        chosen_ = true;
        // The operator named the program that stands for Docker on this
        // host: every call of the run goes through it, even where a socket
        // answers.
        if (std::getenv("KESTROLANE_DOCKER_BIN")) {
            log_for(kApiTarget).debug("KESTROLANE_DOCKER_BIN is set; using the docker command line");
            return;
        }
        try {
            auto engine = api::Engine::open(api::settings_from_env());
            http::Limits limits;
            limits.total = CallLimits::ping;
            engine.ping(limits);
            engine_.emplace(std::move(engine));
        } catch (const Error& e) {
            // No engine behind the socket: the command line may still reach one.
            if (is_no_answer(e)) api_silent_ = true;
            log_for(kApiTarget).debug("Engine API not usable ({}); using the docker command line", e.message());
        }
    }

    // The engine, unless the runtime chose the command line or the engine
    // has already let a call run out of time.
    api::Engine* engine() {
        choose();
        return engine_ && !api_silent_ ? &*engine_ : nullptr;
    }

    // Runs one call of a back-end; a call that runs out of time marks that
    // back-end silent for the rest of the runtime's life.
    static Error fell_silent() {
        return Error::with_payload("Docker did not answer earlier in this command; not asking again", NoAnswer{});
    }
    template <class F>
    auto call(bool& silent, F&& f) -> decltype(f()) {
        if (silent) throw fell_silent();
        try {
            return std::forward<F>(f)();
        } catch (const Error& e) {
            if (is_no_answer(e)) silent = true;
            throw;
        }
    }
    template <class F>
    auto api_call(F&& f) -> decltype(f()) {
        return call(api_silent_, std::forward<F>(f));
    }
    template <class F>
    auto cli_call(F&& f) -> decltype(f()) {
        return call(cli_silent_, std::forward<F>(f));
    }
    // A pull that runs out of time waited on a registry as much as on
    // Docker: it fails as a pull, and the calls after it still ask.
    template <class F>
    auto pull_call(bool silent, F&& f) -> decltype(f()) {
        if (silent) throw fell_silent();
        return std::forward<F>(f)();
    }

    // A probe answers "unknown" when its back-end could not be asked; one
    // that ran out of time (the only way a probe throws) also silences the
    // back-end, so that later probes answer "unknown" at once.
    template <class F>
    auto probe(bool& silent, F&& f) -> decltype(f()) {
        if (silent) return decltype(f())();
        try {
            return f();
        } catch (const Error& e) {
            // A reply past its bound is an answer no later call reads
            // better: the command ends with it, naming the request.
            if (const auto* kind = e.payload<http::Failure>(); kind && *kind == http::Failure::too_large) throw;
            silent = true;
            return decltype(f())();
        }
    }

    std::optional<DockerApiVersions> docker_api_versions() override {
        if (engine()) return std::nullopt;
        if (!docker_api_versions_) {
            std::optional<std::pair<std::string, std::string>> read;
            try {
                read = cli_call([] { return cli::api_versions(); });
            } catch (const Error& e) {
                if (is_no_answer(e)) throw;
                // Not told: the create that follows says in docker's words
                // what keeps it.
            }
            docker_api_versions_ = read ? std::optional(DockerApiVersions{read->first, read->second}) : std::nullopt;
        }
        return *docker_api_versions_;
    }

    std::optional<ImageLook> image_look(const std::string& image) override {
        std::optional<std::pair<std::string, std::string>> read;
        try {
            if (auto* e = engine()) read = api_call([&] { return api::image_config(*e, image); });
            else read = cli_call([&] { return cli::image_config(image); });
        } catch (const Error& e) {
            if (is_no_answer(e)) throw;
            return std::nullopt;  // not told: what the container took from it cannot be told apart
        }
        if (!read) return std::nullopt;
        return ImageLook{std::move(read->first), std::move(read->second)};
    }

    // A back-end that could not be asked tells nothing of the object: it is
    // "unknown", never "present" (the enumeration's first value, which a
    // probe's empty answer would be).
    template <class F>
    Presence told_presence(bool& silent, F&& f) {
        const Presence answer = probe(silent, std::forward<F>(f));
        return silent ? Presence::unknown : answer;
    }
    Presence presence(api::ObjectKind kind, const std::string& name) {
        if (auto* e = engine()) return told_presence(api_silent_, [&] { return api::presence(*e, kind, name); });
        return told_presence(cli_silent_, [&] { return cli::presence(kind, name); });
    }

    bool chosen_ = false;
    std::optional<api::Engine> engine_;
    // Declared after the engine: destroyed first, it waits for a listing
    // still under way.
    std::future<std::shared_ptr<const api::EveryContainer>> early_listing_;
    // Set by expect_every_container_listed: the looks read the listing of
    // every container, kept for the command's own listing of them all.
    bool every_wanted_ = false;
    std::shared_ptr<const api::EveryContainer> every_listed_;
    bool api_silent_ = false;
    bool cli_silent_ = false;
    // docker_api_versions' answer, once asked (none inside when not told).
    std::optional<std::optional<DockerApiVersions>> docker_api_versions_;
};

}  // namespace

std::shared_ptr<const ContainerLook> Runtime::look_at_container(const std::string& name) {
    return std::make_shared<AskingLook>(*this, name, container_state(name));
}

std::vector<std::shared_ptr<const ContainerLook>> Runtime::look_at_containers(const std::vector<std::string>& names,
                                                                             const std::vector<std::string>&) {
    std::vector<std::shared_ptr<const ContainerLook>> looks;
    looks.reserve(names.size());
    for (const auto& name : names) looks.push_back(look_at_container(name));
    return looks;
}

std::vector<SummaryAnswer> Runtime::inspect_summaries(const std::vector<std::string>& targets) {
    std::vector<SummaryAnswer> answers;
    answers.reserve(targets.size());
    for (const auto& target : targets) answers.push_back(summary_answer(*this, target));
    return answers;
}

std::unique_ptr<Runtime> open_runtime() { return std::make_unique<EngineRuntime>(); }

}  // namespace kl::docker

namespace kl::docker {

std::optional<std::vector<std::string>> Runtime::image_environment(const std::string& reference) {
    const auto config = image_config(reference);
    if (!config) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*config, nullptr, false);
    std::vector<std::string> env;
    const auto listed = parsed.is_object() ? parsed.find("Env") : parsed.end();
    if (listed == parsed.end() || !listed->is_array()) return env;
    for (const auto& entry : *listed)
        if (entry.is_string()) env.push_back(entry.get<std::string>());
    return env;
}

}  // namespace kl::docker
