// The engine's refusals on the private engine, through the Engine API and
// through the command line: each reads as the docker program prints it,
// "Error response from daemon: " and the engine's message with the lines
// docker adds and the exit status it gives, whichever back-end asked.
// Where the engine's message depends on the host (a registry that cannot be
// reached), the expected text is what the docker program itself printed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text_lines.hpp"
#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

using kl::docker::Backend;

class DockerRefusals : public ::testing::TestWithParam<Backend> {
protected:
    EngineLitter litter;
    BackendRuntime runtime{GetParam()};
};

TEST_P(DockerRefusals, EachRefusalReadsAsTheDockerProgramPrintsIt) {
    const std::string image = test_image();
    // A running container, and one the engine created but will not start:
    // its network does not exist.
    const std::string up = litter.container("kl-rf-up");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", up, image, "sleep", "600"}).success());
    const std::string up_id = docker_inspect(up, "{{.Id}}");
    const std::string no_net = unique_name("kl-rf-nonet");
    const std::string down = litter.container("kl-rf-down");
    ASSERT_TRUE(docker_cmd({"create", "--name", down, "--network", no_net, image, "true"}).success());
    const std::string down_id = docker_inspect(down, "{{.Id}}");
    // Asked to restart it by its name, docker names it so, never by its id.
    const std::string restart_refused =
        "Error response from daemon: Cannot restart container " + down + ": network " + no_net + " not found\n";
    const auto restarted = docker_program({"restart", down});
    ASSERT_EQ(restarted.exit_code, 1) << restarted.err;
    ASSERT_EQ(restarted.err, restart_refused);
    // A volume in use by the running container.
    const std::string volume = litter.volume("kl-rf-vol");
    const std::string user = litter.container("kl-rf-user");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", user, "-v", volume + ":/d", image, "sleep", "600"}).success());
    const std::string user_id = docker_inspect(user, "{{.Id}}");
    // An image no registry this engine reaches has: what docker itself says.
    const std::string missing_image = unique_name("kl-rf-nosuch") + "/image:1";
    const auto pulled = docker_program({"pull", missing_image});
    ASSERT_FALSE(pulled.success());
    const std::string pull_said = kl::trimmed_output(pulled.err);
    const auto ran = docker_program({"run", "--rm", missing_image, "true"});
    ASSERT_EQ(ran.exit_code, 125) << ran.err;
    const auto ran_missing_program = docker_program({"run", "--rm", image, "/kl-no-such-program"});
    ASSERT_EQ(ran_missing_program.exit_code, 127) << ran_missing_program.err;
    // A create the engine refuses: docker exits 1 there (only `run` gives
    // 125), and says the daemon's words.
    const auto created_twice = docker_program({"create", "--name", up, image, "true"});
    ASSERT_EQ(created_twice.exit_code, 1) << created_twice.err;
    const std::string name_in_use = "Error response from daemon: Conflict. The container name \"/" + up +
                                    "\" is already in use by container \"" + up_id +
                                    "\". You have to remove (or rename) that container to be able to reuse that name.";
    ASSERT_EQ(kl::trimmed_output(created_twice.err), name_in_use);
    // A rename to a name in use: what docker says, asked by the name.
    const auto renamed = docker_program({"rename", down, up});
    ASSERT_EQ(renamed.exit_code, 1) << renamed.err;
    const std::string rename_said = kl::trimmed_output(renamed.err);
    ASSERT_NE(rename_said.find("\nError: failed to rename container named " + down), std::string::npos) << rename_said;
    const auto started = docker_program({"start", down});
    ASSERT_EQ(started.exit_code, 1) << started.err;
    ASSERT_NE(started.err.find("Error: failed to start containers: " + down + "\n"), std::string::npos) << started.err;
    // A paused container: asked by its name, docker's refusal of an exec names it so.
    const std::string paused = litter.container("kl-rf-paused");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", paused, image, "sleep", "600"}).success());
    ASSERT_TRUE(docker_cmd({"pause", paused}).success());
    const auto exec_paused = docker_program({"exec", paused, "true"});
    ASSERT_EQ(exec_paused.exit_code, 1) << exec_paused.err;
    ASSERT_EQ(exec_paused.err,
              "Error response from daemon: Container " + paused + " is paused, unpause the container before exec\n");
    const std::string gone = unique_name("kl-rf-gone");
    const auto exec_missing_program = docker_program({"exec", up, "/kl-no-such-program"});
    ASSERT_EQ(exec_missing_program.exit_code, 126) << exec_missing_program.err;

    // How an exec ended: its exit status and standard error.
    const auto exec_end = [&](const std::string& container, const std::vector<std::string>& argv) {
        const auto r = runtime->exec_in_container(container, argv, std::chrono::seconds(30));
        return std::to_string(r.exit_code) + " " + r.err;
    };

    struct Case {
        const char* kind;
        std::function<std::string()> observed;
        std::string docker_says;
    };
    const std::vector<Case> cases = {
        {"create: a name in use",
         [&] {
             kl::docker::ContainerCreate c;
             c.name = up;
             c.image = image;
             return error_message([&] { runtime->create_container(c); });
         },
         "docker create failed (exit Some(1)): " + name_in_use},
        {"create: an image that cannot be pulled",
         [&] {
             kl::docker::ContainerCreate c;
             c.name = litter.container("kl-rf-create");
             c.image = missing_image;
             return error_message([&] { runtime->create_container(c); });
         },
         "docker create failed (exit Some(1)): Unable to find image '" + missing_image + "' locally\n" + pull_said},
        // Asked by name, docker's last line names the container by it, as
        // `docker start <name>` prints it.
        {"start",
         [&] { return error_message([&] { runtime->start_container(down); }); },
         "docker start `" + down + "` failed (exit Some(1)): Error response from daemon: network " + no_net +
             " not found\nError: failed to start containers: " + down},
        {"rename: a name in use",
         [&] { return runtime->rename_container(down, up).value_or("(renamed)"); }, rename_said},
        {"restart",
         [&] { return runtime->restart_container(down).value_or("(restarted)"); },
         // Whole, as docker writes it: the update quotes it untrimmed.
         restart_refused},
        {"restart as a template's operation",
         [&] {
             const auto r = runtime->container_operation("restart", down, std::chrono::seconds(30));
             return std::to_string(r.exit_code.value_or(-1)) + " " + r.out + r.err;
         },
         "1 " + restart_refused},
        // The takeover's own docker runs, asked by the name: docker's words
        // name the container so.
        {"takeover start",
         [&] {
             const auto r = runtime->takeover_start(down);
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 " + started.out + started.err},
        {"takeover rename: a name in use",
         [&] {
             const auto r = runtime->takeover_rename(down, up);
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "1 " + renamed.out + renamed.err},
        {"exec: a container that is not running",
         [&] { return exec_end(down, {"true"}); },
         "1 Error response from daemon: Container " + down_id + " is not running\n"},
        {"exec: a paused container",
         [&] { return exec_end(paused, {"true"}); },
         "1 " + exec_paused.err},
        {"exec: no command",
         [&] { return exec_end(up, {}); },
         "1 docker: 'docker exec' requires at least 2 arguments\n\nUsage:  docker exec [OPTIONS] CONTAINER COMMAND "
         "[ARG...]\n\nSee 'docker exec --help' for more information\n"},
        {"exec: a program the container lacks",
         [&] {
             const auto r = runtime->exec_in_container(up, {"/kl-no-such-program"}, std::chrono::seconds(30));
             return std::to_string(r.exit_code) + " " + r.out + r.err;
         },
         "126 " + exec_missing_program.out + exec_missing_program.err},
        {"exec: no such container",
         [&] { return exec_end(gone, {"true"}); },
         "1 Error response from daemon: No such container: " + gone + "\n"},
        {"network create",
         [&] {
             const auto r = runtime->create_network_with_driver(litter.network_name("kl-rf-net"), "kl-nosuchdriver", false);
             return r ? r->exit + " " + r->message : "(created)";
         },
         "exit Some(1) Error response from daemon: plugin \"kl-nosuchdriver\" not found"},
        {"network connect",
         [&] { return error_message([&] { runtime->connect_network(no_net, up, {}); }); },
         "docker network connect `" + no_net + "` on `" + up + "` failed (exit Some(1)): Error response from daemon: "
         "network " + no_net + " not found"},
        {"network remove",
         [&] { return runtime->remove_network(no_net).value_or("(removed)"); },
         "Error response from daemon: network " + no_net + " not found\nexit status 1"},
        {"volume create",
         [&] { return runtime->create_volume("kl-rf/bad").value_or("(created)"); },
         "Error response from daemon: create kl-rf/bad: \"kl-rf/bad\" includes invalid characters for a local volume "
         "name, only \"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are allowed. If you intended to pass a host directory, use absolute "
         "path"},
        {"volume remove",
         [&] { return runtime->remove_volume(volume).value_or("(removed)"); },
         "Error response from daemon: remove " + volume + ": volume is in use - [" + user_id + "]"},
        {"pull", [&] { return runtime->pull(missing_image).value_or("(pulled)"); }, pull_said},
        {"pull as the deploy runs it",
         [&] {
             const auto r = runtime->pull_image(missing_image);
             return std::to_string(r.exit_code) + " " + kl::trimmed_output(r.err);
         },
         "1 " + pull_said},
        {"run: an image that cannot be pulled",
         [&] {
             const auto r = runtime->run_throwaway(missing_image, {}, {"true"}, std::chrono::seconds(60));
             return std::to_string(r.exit_code) + " " + r.err;
         },
         "125 " + ran.err},
        {"run: a program the image lacks",
         [&] {
             const auto r = runtime->run_throwaway(image, {}, {"/kl-no-such-program"}, std::chrono::seconds(60));
             return std::to_string(r.exit_code) + " " + r.err;
         },
         "127 " + ran_missing_program.err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(c.observed(), c.docker_says);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, DockerRefusals, ::testing::Values(Backend::engine_api, Backend::command_line),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::engine_api ? "EngineApi" : "CommandLine";
                         });

}  // namespace
}  // namespace kl::test
