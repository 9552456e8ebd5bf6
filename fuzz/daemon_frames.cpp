// Feeds arbitrary bytes to what the daemon reads from the server: a text
// frame through the handler of a session that has not authenticated (so no
// request reaches Docker) and through one that has, whose requests reach a
// stand-in runtime holding a managed container and a replica to clone; the
// action definition of a request and its time limit (a count of seconds that
// reads back from its own number); the API address the WebSocket address is
// derived from; and the server's reply to the upgrade request, which opens
// the session only with the accept value of the request's key. A crash, hang or leak is a fault, and so is a reply that
// is not one JSON object with a string `type`, or a request answered by
// anything but "action_started" and then one ending frame.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/executor.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "daemon/handler.hpp"
#include "daemon/upgrade.hpp"
#include "daemon/ws_url.hpp"
#include "http/url_credentials.hpp"
#include "playbook/action_spec.hpp"
#include "core/json_text.hpp"
#include "records/record.hpp"
#include "support/fake_docker.hpp"
#include "scratch_dir.hpp"

namespace {

// What `docker inspect` of the replica to clone answers.
const char* const kSourceInspect =
    R"([{"Config":{"Image":"busybox","Env":["A=1","B"],"Cmd":["sleep","9"],)"
    R"("Labels":{"qvr.labels/uid":"shop","qvr.labels/replica-index":"0","tier":"x"}},)"
    R"("Mounts":[{"Source":"/srv","Destination":"/d","Mode":"z,ro"},{"Destination":"/e"}],)"
    R"("NetworkSettings":{"Networks":{"zeta":{},"alpha":{}}},"HostConfig":{"CapAdd":["NET_ADMIN"]}}])";

std::shared_ptr<kl::test::FakeDocker> stand_in() {
    auto docker = std::make_shared<kl::test::FakeDocker>();
    kl::test::FakeDocker::Container app;
    app.labels = {{"kl_managed", "true"}};
    docker->with_container("app", app);
    kl::test::FakeDocker::Container replica;
    replica.labels = {{"qvr.labels/uid", "shop"}, {"qvr.labels/component", "web"}, {"qvr.labels/replica-index", "0"}};
    docker->with_container("shop_web_0", replica);
    docker->command_answer = [](const std::vector<std::string>& args) {
        kl::ProcessResult r;
        r.exit_code = 0;
        if (args.at(0) == "inspect") r.out = kSourceInspect;
        if (args.at(0) == "exec") r.out = "ok\n";
        return r;
    };
    return docker;
}

// Where a backup_volume action may write: a directory of this run's own.
const std::filesystem::path& backup_dir() { return kl::fuzz::scratch_dir(); }

void check_reply(const std::string& frame) {
    nlohmann::json reply = nlohmann::json::parse(frame);
    if (!reply.is_object() || !reply["type"].is_string()) __builtin_trap();
}

// Handles `text` in a session that has or has not authenticated.
void handle(std::string_view text, bool authenticated) {
    std::vector<std::string> sent;
    kl::daemon::SessionState state;
    state.authenticated = authenticated;
    kl::daemon::HandlerOptions options;
    options.adopted_root = backup_dir() / "adopted";
    options.executor.backup_dir = backup_dir() / "backups";
    options.docker = stand_in();
    kl::daemon::FrameWriter write = [&](const std::string& frame) {
        check_reply(frame);
        sent.push_back(frame);
    };
    kl::daemon::LinePrinter print = [](const std::string&) {};
    kl::daemon::handle_server_message(text, write, state, options, print);
    // A request is acknowledged and then answered once; before "auth_ok"
    // it is refused without being started.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto type = nlohmann::json::parse(sent[i])["type"].get<std::string>();
        if (type == "action_started" && (!authenticated || i + 1 >= sent.size())) __builtin_trap();
    }
}

// The number of replicas a scale request would create or remove, as the
// handler reads the counts (0 for anything but a non-negative integer).
std::uint64_t replicas_touched(const nlohmann::json& frame) {
    auto count = [&](const char* key) -> std::uint64_t {
        if (!frame.is_object()) return 0;
        auto it = frame.find(key);
        return it != frame.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    const std::uint64_t from = count("from_replicas"), to = count("to_replicas");
    return from > to ? from - to : to - from;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    handle(text, false);
    nlohmann::json value = kl::parse_json_or_discarded(text);
    // Billions of replicas asked for would only run the input out of time:
    // each is one more call to the stand-in.
    if (value.is_discarded() || replicas_touched(value) <= 64) handle(text, true);

    if (!value.is_discarded()) {
        try {
            kl::playbook::ActionSpec spec = kl::playbook::ActionSpec::from_json_value(value);
            // What was read writes and reads back the same.
            if (kl::records::read_yaml_value<kl::playbook::ActionSpec>(kl::records::to_yaml_value(spec)) != spec)
                __builtin_trap();
        } catch (const kl::Error&) {
            // Refusing a bad definition is the expected outcome.
        }
    }

    const std::chrono::seconds limit = kl::actions::parse_action_timeout(text);
    if (limit.count() < 0) __builtin_trap();
    const std::string count = std::to_string(limit.count());
    if (kl::actions::parse_action_timeout(count) != limit || kl::actions::parse_action_timeout(" " + count + "s\n") != limit)
        __builtin_trap();

    // The key whose accept value the seeds carry.
    constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";
    if (std::optional<std::size_t> head = kl::daemon::reply_head_length(text)) {
        try {
            const std::string_view reply = text.substr(0, *head);
            if (kl::daemon::judge_upgrade_reply(reply, key) == kl::daemon::UpgradeReply::switched &&
                reply.find(kl::daemon::upgrade_accept(key)) == std::string_view::npos)
                __builtin_trap();
        } catch (const kl::Error&) {
            // A reply that does not switch is refused.
        }
    }

    // Any text, an address or not, can be masked.
    (void)kl::http::mask_credentials(text);
    try {
        std::string url = kl::daemon::derive_ws_url(text);
        (void)kl::daemon::ws_endpoint(url);
        (void)kl::http::mask_credentials(url);
    } catch (const kl::Error&) {
        // Not an http(s) address.
    }
    return 0;
}
