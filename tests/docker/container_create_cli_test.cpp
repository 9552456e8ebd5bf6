// The deploy's container and network operations on the command line: the
// arguments docker receives, byte for byte, and the texts of each refusal.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/error.hpp"
#include "core/files.hpp"
#include "docker/cli.hpp"
#include "docker/runtime.hpp"
#include "support/fake_docker.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using Args = std::vector<std::string>;
using kl::test::ScriptedDocker;

ContainerCreate full_request() {
    ContainerCreate c;
    c.image = "registry.local/app:1";
    c.name = "app-web";
    // No env_order is set here, so the variables go out in the map's order, A_MODE before B_TOKEN.
    // The labels are sorted by name in the same way.
    c.env = {{"B_TOKEN", "s3cr3t value"}, {"A_MODE", "prod"}};
    c.labels = {{"z.last", "1"}, {"a.first", "x y"}};
    // Creation names only "front", with its address and its aliases. "back" and its alias "api"
    // are left out of the create call; joining it takes a separate connect_network.
    c.networks = {"front", "back"};
    c.network_aliases = {{"front", {"web", "www"}}, {"back", {"api"}}};
    c.volumes = {"/srv/data:/data", "cache:/cache:ro"};
    c.ports = {"8080:8080", "53:53/udp"};
    // The `--entrypoint` flag takes a single program, so "-c" has to move behind the image, in
    // front of the command's own words.
    c.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
    c.command = std::vector<std::string>{"exec httpd"};
    c.restart_policy = "unless-stopped";
    c.ip = "10.213.4.7";
    c.dns = {"1.1.1.1"};
    c.tmpfs = {"/run", "/tmp:size=64m"};
    c.user = "1000:1000";
    c.cap_add = {"NET_ADMIN"};
    // These flags are passed on as they stand, and the health command remains one argument in
    // spite of its spaces and "||".
    c.health_flags = {"--health-cmd", "wget -q -O- http://localhost/ || exit 1", "--health-interval", "5s"};
    return c;
}

// One row of the argument test: `change` edits a fresh full_request() and `expected` is the
// complete argument list, starting with "create". PrintTo makes GoogleTest show the label in place
// of the object's bytes. The label also becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct CreateCase {
    const char* label;
    std::function<void(ContainerCreate&)> change;
    Args expected;
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.label; }
};

class CreateArguments : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateArguments, AreTheOnesTheOperatorSees) {
    // The script prints an id for "create" alone. Its line break must be gone from what
    // create_container returns.
    ScriptedDocker docker("[ \"$1\" = create ] && echo c0ffee");
    auto request = full_request();
    GetParam().change(request);
    auto runtime = open_runtime();
    EXPECT_EQ(runtime->create_container(request), "c0ffee");

    auto calls = docker.calls();
    // One call exactly: the full request names two networks, and creating the container must not
    // connect the second. The assertion also guards the index into calls below.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Docker, CreateArguments,
    ::testing::Values(
        CreateCase{"full", [](ContainerCreate&) {},
                   {"create", "--name", "app-web", "--restart", "unless-stopped", "--network", "front", "--ip",
                    "10.213.4.7", "--network-alias", "web", "--network-alias", "www", "--dns", "1.1.1.1",
                    "--env-file", "/dev/stdin", "--label", "a.first=x y", "--label", "z.last=1", "-v",
                    "/srv/data:/data", "-v", "cache:/cache:ro", "--tmpfs", "/run", "--tmpfs", "/tmp:size=64m",
                    "--entrypoint", "/bin/sh", "--user", "1000:1000", "--cap-add", "NET_ADMIN", "--health-cmd",
                    "wget -q -O- http://localhost/ || exit 1", "--health-interval", "5s", "-p", "8080:8080", "-p",
                    "53:53/udp", "registry.local/app:1", "-c", "exec httpd"}},
        // Names the docker program reads itself, and names a shell in front
        // of it would drop, are lines of the env-file on its stdin, as every
        // value a line holds is.
        CreateCase{"names_docker_or_a_shell_would_not_pass_go_to_its_stdin",
                   [](ContainerCreate& c) {
                       // Starting over from an empty value keeps the flags of full_request() out
                       // of the expected list.
                       c = ContainerCreate{};
                       c.image = "img";
                       c.name = "n";
                       // Ten variables add just `--env-file /dev/stdin` to the arguments: each
                       // value fits on a line, so no name needs an "-e".
                       c.env = {{"PATH", "/app/bin"},      {"DOCKER_HOST", "tcp://proxy:2375"},
                                {"http_proxy", "p"},       {"LD_PRELOAD", "x.so"},
                                {"GRÖSSE", "kg"},          {"spring.profiles.active", "prod"},
                                {"1ST", "a"},              {"APP_TOKEN", "t"},
                                {"DOCKERISH", "d"},        {"_lower_9", "l"}};
                       // In this order: the names docker takes by name last.
                       c.env_order = {"PATH", "DOCKER_HOST", "http_proxy", "LD_PRELOAD", "GRÖSSE",
                                      "spring.profiles.active", "1ST", "APP_TOKEN", "DOCKERISH", "_lower_9"};
                   },
                   {"create", "--name", "n", "--env-file", "/dev/stdin", "img"}},
        CreateCase{"host_mode_keeps_dns_drops_networks_and_ports",
                   [](ContainerCreate& c) {
                       // The networks, aliases, address and ports of full_request() stay set on
                       // purpose, since the case shows that host mode leaves them out. The fields
                       // cleared below would only lengthen the expected list.
                       c.network_mode = "host";
                       // With no variable left, `--env-file` must disappear as well.
                       c.env.clear();
                       c.labels.clear();
                       c.volumes.clear();
                       c.tmpfs.clear();
                       c.health_flags.clear();
                       c.cap_add.clear();
                       c.user.reset();
                       c.entrypoint.reset();
                       c.command.reset();
                   },
                   {"create", "--name", "app-web", "--restart", "unless-stopped", "--network", "host", "--dns",
                    "1.1.1.1", "registry.local/app:1"}},
        CreateCase{"other_network_mode_keeps_ports_and_skips_first_network",
                   [](ContainerCreate& c) {
                       c = ContainerCreate{};
                       c.image = "img";
                       c.name = "n";
                       // A mode other than host also takes the place of the first network, so
                       // neither "a" nor the address is passed, but the ports are kept.
                       c.network_mode = "bridge";
                       c.networks = {"a", "b"};
                       c.ip = "10.0.0.2";
                       c.ports = {"80:80"};
                       // An empty entrypoint gives no `--entrypoint` flag at all, the same as
                       // none.
                       c.entrypoint = std::vector<std::string>{};
                   },
                   {"create", "--name", "n", "--network", "bridge", "-p", "80:80", "img"}},
        CreateCase{"entrypoint_alone_and_empty_command",
                   [](ContainerCreate& c) {
                       c = ContainerCreate{};
                       c.image = "img";
                       c.name = "n";
                       c.entrypoint = std::vector<std::string>{"/init"};
                       // An empty command adds nothing after the image.
                       c.command = std::vector<std::string>{};
                   },
                   {"create", "--name", "n", "--entrypoint", "/init", "img"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Each value an env-file line holds is a line of the env-file on docker's
// stdin: quotes, "$", "#" and "=" as they are; a name docker reads itself
// among them, and docker's own variable of that name stays as it was; so
// does a name a shell would drop or set for itself. A value no line holds
// (a line break, a trailing one as a secret file written with `echo` has,
// 100 KB) is named on the argument list and is in docker's own environment,
// whole. No value in an argument, none in a file.
TEST(ContainerCreateCli, EnvironmentReachesDockerInItsStdinAndEnvironmentOnly) {
    // The script saves its stdin, then walks its arguments. For "-e PEM" the eval expands to
    // printf '%s' "$PEM", which writes the value from the script's own environment to a file named
    // PEM; printf adds no line break, so a trailing one in the value can be checked. Last it saves
    // the DOCKER_HOST it was started with.
    ScriptedDocker docker(
        "if [ \"$1\" = create ]; then\n"
        "  cat > \"$STATE/stdin\"\n"
        "  while [ $# -gt 0 ]; do [ \"$1\" = -e ] && eval \"printf '%s' \\\"\\$$2\\\"\" > \"$STATE/$2\"; shift; done\n"
        "  printf '%s' \"$DOCKER_HOST\" > \"$STATE/own-host\"\n"
        "  echo c0ffee\n"
        "fi\n");
    auto request = full_request();
    // With its name this is 100004 bytes, above the 65535 an env-file line may have but below what
    // one environment variable may hold on 4 KiB pages, so it has to go by name.
    const std::string big(100'000, 'k');
    request.env = {{"B_TOKEN", "s3cr3t value\n"},
                   {"PEM", "-----BEGIN-----\r\nab\ncd\n-----END-----"},
                   {"BIG", big},
                   {"QUOTED", "'\" $HOME `id` \\ #x = y"},
                   {"DOCKER_HOST", "tcp://elsewhere:2375"},
                   {"PATH", "/app/bin"},
                   {"GRÖSSE", "kg"},
                   // set or changed by the shell of a docker that is a script
                   {"OPTIND", "4"},
                   {"PPID", "7"}};
    auto runtime = open_runtime();
    // Read before the create, for comparison with what the script saw. A std::string cannot be
    // built from a null pointer, so DOCKER_HOST must be set by now.
    const std::string own_host = std::getenv("DOCKER_HOST");
    EXPECT_EQ(runtime->create_container(request), "c0ffee");

    const auto state = [&](const char* name) { return kl::read_file_if_exists(docker.state() / name).value_or("<none>"); };
    for (const char* name : {"B_TOKEN", "PEM", "BIG"}) EXPECT_EQ(state(name), request.env.at(name)) << name;
    // QUOTED holds no line break, so no "-e" named it and the script wrote no file for it.
    EXPECT_EQ(state("QUOTED"), "<none>");
    // Lines follow the byte order of the names, as the request gives no order of its own. The
    // quotes, "$HOME" and backquotes must arrive unexpanded.
    EXPECT_EQ(state("stdin"), "DOCKER_HOST=tcp://elsewhere:2375\nGRÖSSE=kg\nOPTIND=4\nPATH=/app/bin\nPPID=7\n"
                              "QUOTED='\" $HOME `id` \\ #x = y\n");
    // The container's DOCKER_HOST must not replace docker's own, or the program would talk to
    // another engine.
    EXPECT_EQ(state("own-host"), own_host);
    const auto calls = docker.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Args(calls[0].begin() + 15, calls[0].begin() + 25),
              (Args{"-e", "BIG", "-e", "B_TOKEN", "-e", "PEM", "--env-file", "/dev/stdin", "--label", "a.first=x y"}));
    // Fragments are searched for instead of whole values, so a value split or embedded in a longer
    // argument is found as well.
    for (const auto& arg : calls[0])
        for (const char* value : {"s3cr3t", "BEGIN", "kkkk", "$HOME", "elsewhere", "/app/bin"})
            EXPECT_EQ(arg.find(value), std::string::npos) << arg;
    EXPECT_TRUE(std::filesystem::is_empty(docker.path() / "tmp"));  // no file was made
}

// Docker keeps the env-file's order and puts its lines before every "-e",
// whose order it does not keep: the file holds every variable a line holds,
// in the request's order, so the container's environment keeps it. Only a
// value no line holds goes by name, after them.
TEST(ContainerCreateCli, EnvironmentKeepsTheRequestsOrder) {
    // Stdin is saved only when `--env-file` is among the arguments; the spaces put around "$*"
    // make the pattern match it as a whole word.
    ScriptedDocker docker("[ \"$1\" = create ] || exit 1\n"
                          "case \" $* \" in *\" --env-file \"*) cat > \"$STATE/stdin\";; esac\necho c0ffee\n");
    // `env_args` is the part of the argument list between the container's name and the image, and
    // `stdin_text` is the whole env-file.
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> order;
        Args env_args;
        std::string stdin_text;
    };
    // A map cannot remember the order variables were given in, so the same three variables are
    // used with three different env_order lists.
    const std::map<std::string, std::string> mixed{{"A_MODE", "prod"}, {"PATH", "/app/bin"}, {"B_TOKEN", "t"}};
    // In the last case "A_MODE=" adds 7 bytes to 65536, and 65543 is over the 65535 of a line, so
    // A_MODE goes by name while HOME keeps its line. The line-break case splits the same way:
    // A_MODE leaves the file and the other two keep their order in it.
    const std::vector<Case> cases{
        {"docker's name between two others", mixed, {"A_MODE", "PATH", "B_TOKEN"}, {"--env-file", "/dev/stdin"},
         "A_MODE=prod\nPATH=/app/bin\nB_TOKEN=t\n"},
        {"docker's name first", mixed, {"PATH", "B_TOKEN", "A_MODE"}, {"--env-file", "/dev/stdin"},
         "PATH=/app/bin\nB_TOKEN=t\nA_MODE=prod\n"},
        {"docker's name last", mixed, {"B_TOKEN", "A_MODE", "PATH"}, {"--env-file", "/dev/stdin"},
         "B_TOKEN=t\nA_MODE=prod\nPATH=/app/bin\n"},
        {"none of docker's names", {{"A_MODE", "prod"}, {"B_TOKEN", "t"}}, {"B_TOKEN", "A_MODE"},
         {"--env-file", "/dev/stdin"}, "B_TOKEN=t\nA_MODE=prod\n"},
        {"no order given: the names' own", {{"A_MODE", "prod"}, {"HOME", "/h"}, {"PATH_X", "x"}}, {},
         {"--env-file", "/dev/stdin"}, "A_MODE=prod\nHOME=/h\nPATH_X=x\n"},
        {"a line break", {{"A_MODE", "pr\nod"}, {"PATH", "/app/bin"}, {"B_TOKEN", "t"}},
         {"A_MODE", "PATH", "B_TOKEN"}, {"-e", "A_MODE", "--env-file", "/dev/stdin"},
         "PATH=/app/bin\nB_TOKEN=t\n"},
        {"a byte order mark first, kept behind an empty line docker skips",
         {{"\xef\xbb\xbfX", "1"}, {"A_MODE", "prod"}}, {"\xef\xbb\xbfX", "A_MODE"}, {"--env-file", "/dev/stdin"},
         "\n\xef\xbb\xbfX=1\nA_MODE=prod\n"},
        {"a line of 64 KiB", {{"A_MODE", std::string(64 * 1024, 'v')}, {"HOME", "/h"}},
         {"A_MODE", "HOME"}, {"-e", "A_MODE", "--env-file", "/dev/stdin"}, "HOME=/h\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(docker.state() / "stdin");
        ContainerCreate request;
        request.image = "img";
        request.name = "n";
        request.env = c.env;
        request.env_order = c.order;
        Args expected{"create", "--name", "n"};
        expected.insert(expected.end(), c.env_args.begin(), c.env_args.end());
        expected.push_back("img");
        // The list is checked twice: as create_args builds it, and below as docker receives it, so
        // that the two cannot drift apart.
        EXPECT_EQ(cli::create_args(request), expected);
        // Recorded calls add up over the cases, hence the count is taken first and must grow by
        // exactly one.
        const std::size_t before = docker.calls().size();
        EXPECT_EQ(open_runtime()->create_container(request), "c0ffee");
        ASSERT_EQ(docker.calls().size(), before + 1);
        EXPECT_EQ(docker.calls().back(), expected);
        EXPECT_EQ(kl::read_file_if_exists(docker.state() / "stdin").value_or("<none>"), c.stdin_text);
    }
}

// What no container's process can be handed is refused before Docker is
// asked, naming the variable and never its value: the same on both
// back-ends. On the command line, a name docker reads itself travels as an
// env-file line, which holds no line break and less than 64 KiB.
TEST(ContainerCreateCli, EnvironmentsThatCannotBeHandedOverAreRefusedUpFront) {
    // Linux limits one environment string to 32 pages, its closing NUL included. With 4 KiB pages
    // that leaves 131071 bytes for name, "=" and value; the page size is asked for because it
    // differs between machines.
    const std::size_t longest = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1;
    // `command_line_only` marks what the engine back-end accepts and only the command line
    // refuses, because there the variable has to be an env-file line.
    struct Case {
        std::string name, value, refusal;
        bool command_line_only = false;
    };
    // Texts with a NUL are built with an explicit length, as the literal would otherwise end at
    // it: "s3cr3t", the NUL and "tail" make 11. "PW=" takes 3 bytes, so a value of longest - 2 is
    // one byte too long. For HOME, 5 + 65536 gives the 65541 in the message. The name with the
    // byte 0xff is shown with a replacement character, which keeps the message valid UTF-8.
    const Case cases[] = {
        {"", "v", "invalid environment variable name ``: it is empty"},
        {"A=B", "v", "invalid environment variable name `A=B`: it holds \"=\""},
        {std::string("A\0B", 3), "v", "invalid environment variable name `A\\0B`: it holds a NUL byte"},
        {"A\xff", "v", "invalid environment variable name `A\xef\xbf\xbd`: it is not UTF-8 text"},
        {"PW", std::string("s3cr3t\0tail", 11),
         "the value of environment variable `PW` holds a NUL byte, which no process environment can carry"},
        {"PW", "s3cr3t\xc3(", "the value of environment variable `PW` is not UTF-8 text"},
        {"PW", std::string(longest - 2, 'x'),
         fmt::format("environment variable `PW` is {} bytes long with its name; a process environment carries one "
                     "of at most {}",
                     longest + 1, longest)},
        {"PATH", "/bin\n/usr/bin",
         "a variable docker reads itself, or whose name a shell drops, reaches docker as an env-file line | the "
         "value of environment variable `PATH` holds a line break or NUL, which the docker command line cannot pass",
         true},
        // Docker drops white space of any script from the start of a line.
        {"\xc2\xa0NAME", "v",
         "a variable docker reads itself, or whose name a shell drops, reaches docker as an env-file line | "
         "invalid environment variable name `\xc2\xa0NAME`",
         true},
        {"HOME", std::string(64 * 1024, 'h'),
         "a variable docker reads itself, or whose name a shell drops, reaches docker as an env-file line | "
         "environment variable `HOME` is 65541 bytes long with its name, more than the docker command line takes as one line (65535)",
         true},
    };
    ScriptedDocker docker;
    auto runtime = open_runtime();
    // These two stand for the back-ends in check_launch_environment alone; the real runtime is
    // held to the same text through create_container.
    kl::test::FakeDocker engine, command_line;
    engine.with_backend(Backend::engine_api);
    command_line.with_backend(Backend::command_line);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        ContainerCreate request = full_request();
        // A valid variable sits beside the refused one, so the message has to pick out the right
        // name.
        request.env = {{"OK", "fine"}, {c.name, c.value}};
        // "<no error>" is what error_of gives when nothing was thrown.
        EXPECT_EQ(kl::test::error_of([&] { engine.check_launch_environment(request.env); }),
                  c.command_line_only ? "<no error>" : c.refusal);
        EXPECT_EQ(kl::test::error_of([&] { command_line.check_launch_environment(request.env); }), c.refusal);
        EXPECT_EQ(kl::test::error_of([&] { runtime->create_container(request); }), c.refusal);
    }
    // Ten refusals and not a single run of docker: the check comes before the program is started.
    EXPECT_TRUE(docker.calls().empty());
    // The longest variable the kernel carries reaches docker.
    ScriptedDocker accepting("[ \"$1\" = create ] && echo c0ffee");
    ContainerCreate request = full_request();
    // 3 + (longest - 3) is exactly the limit. On 4 KiB pages that is also more than a line takes,
    // so the value travels by name in docker's environment.
    request.env = {{"PW", std::string(longest - 3, 'x')}};
    EXPECT_EQ(open_runtime()->create_container(request), "c0ffee");
}

TEST(ContainerCreateCli, RefusalsCarryDockersOwnMessage) {
    // A file named "empty" in $STATE switches "create" from a conflict to a success that prints
    // nothing. "inspect" answers the id and the name with a tab between them, which start and
    // connect need to resolve "app-web". "start" kills its own shell, so it ends by a signal and
    // has no exit code.
    ScriptedDocker docker(
        "case \"$1\" in\n"
        "create) [ -f \"$STATE/empty\" ] && exit 0\n"
        "  echo 'Error response from daemon: Conflict. The container name \"/app-web\" is already in use' >&2; exit 125;;\n"
        "inspect) printf 'c0ffee\\t/app-web\\n';;\n"
        "start) kill -9 $$;;\n"
        "network) echo 'Error response from daemon: network back not found' >&2; exit 1;;\n"
        "esac\n");
    auto runtime = open_runtime();
    auto request = full_request();
    EXPECT_EQ(kl::test::error_of([&] { runtime->create_container(request); }),
              "docker create failed (exit Some(125)): Error response from daemon: Conflict. The container name "
              "\"/app-web\" is already in use");
    kl::test::write_text(docker.state() / "empty", "");
    // Exit code 0 is not enough: without an id there is no container to act on later, so this too
    // is an error.
    EXPECT_EQ(kl::test::error_of([&] { runtime->create_container(request); }),
              "docker create succeeded but returned an empty container id");
    // A process ended by a signal is reported as "exit None", and the message stops after the
    // colon because the script wrote no error output.
    EXPECT_EQ(kl::test::error_of([&] { runtime->start_container("app-web"); }),
              "docker start `app-web` failed (exit None): ");
    EXPECT_EQ(kl::test::error_of([&] { runtime->connect_network("back", "app-web", {"api", "v1"}); }),
              "docker network connect `back` on `app-web` failed (exit Some(1)): Error response from daemon: network "
              "back not found");
    // Both act on the full id the name resolves to.
    EXPECT_EQ(docker.calls_starting({"network"}).at(0),
              (Args{"network", "connect", "--alias", "api", "--alias", "v1", "back", "c0ffee"}));
    // at(0) throws if no such call was recorded, so a missing start fails the test instead of
    // reading past the end.
    EXPECT_EQ(docker.calls_starting({"start"}).at(0), (Args{"start", "c0ffee"}));
}

TEST(ContainerCreateCli, DockerThatCannotBeStartedIsNamed) {
    kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    // The socket leads nowhere either, so the outcome does not depend on a docker installed on the
    // machine running the test.
    kl::test::ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    // Opening the runtime succeeds even so; the missing program shows only when an operation needs
    // it.
    auto runtime = open_runtime();
    auto chain = kl::test::error_chain([&] { runtime->create_container(full_request()); });
    // The chain needs a cause beneath the first message. Only the first text is compared, but the
    // cause must be there.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to invoke docker — is the daemon running?");
    // A docker that cannot be run is thrown as an error here, whereas a refusal by docker itself
    // comes back as create_network's return value, as the next test shows.
    EXPECT_EQ(kl::test::error_message([&] { runtime->create_network("back", std::nullopt); }),
              "failed to invoke docker for `network create back`");
    EXPECT_EQ(kl::test::error_message([&] { runtime->start_container("web"); }),
              "failed to invoke docker for `start web`");
    // Removal and the two questions below do not throw: they give nothing, an empty list and no
    // image id. A caller cannot tell from these answers alone that docker was never reached.
    EXPECT_NO_THROW(runtime->force_remove("web"));
    EXPECT_TRUE(runtime->network_ids().empty());
    EXPECT_FALSE(runtime->container_image_id("web"));
}

TEST(ContainerCreateCli, NetworkQuestionsAndChanges) {
    // Cases match on the first two arguments. Two kinds of inspect share "inspect --type", and the
    // fourth argument separates them: it is "--" when the whole JSON document is wanted and
    // "--format" when only id and name are.
    ScriptedDocker docker(
        "case \"$1 $2\" in\n"
        "'network ls') printf 'aaa111\\nbbb222\\n';;\n"
        "'network inspect') echo '10.213.0.0/24 fd00::/64 '; echo 'No such network: gone' >&2; exit 1;;\n"
        "'network create') echo 'Error response from daemon: Pool overlaps with other one on this address space' >&2; exit 1;;\n"
        "'inspect --type') if [ \"$4\" = -- ]; then\n"
        "  printf '[{\"Id\":\"fffeee\",\"Name\":\"/web\",\"Image\":\"sha256:abc\",\"State\":{\"Status\":\"exited\"}}]\\n'\n"
        "  else printf 'fffeee\\t/web\\n'; fi;;\n"
        "esac\n");
    auto runtime = open_runtime();
    EXPECT_EQ(runtime->network_ids(), (Args{"aaa111", "bbb222"}));
    // One of the two networks is gone, so docker prints what it found and exits with 1. The
    // subnets found are kept and `complete` is false, which tells the caller that the list may
    // lack some.
    auto listing = runtime->network_subnets({"aaa111", "gone"});
    EXPECT_FALSE(listing.complete);
    EXPECT_EQ(listing.subnets, (Args{"10.213.0.0/24", "fd00::/64"}));
    auto refusal = runtime->create_network("kl_internal", std::string("10.213.1.0/24"));
    // The refusal is an optional, so it must be present before its members are read.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->exit, "exit Some(1)");
    EXPECT_EQ(refusal->message, "Error response from daemon: Pool overlaps with other one on this address space");
    EXPECT_EQ(runtime->container_image_id("web"), "sha256:abc");
    // This makes two calls, one to resolve the name to "fffeee" and one to remove that id.
    runtime->force_remove("web");

    // The whole record is compared in order, so an extra, missing or moved call fails here, not
    // only a wrong argument.
    EXPECT_EQ(docker.calls(),
              (std::vector<Args>{{"network", "ls", "-q"},
                                 {"network", "inspect", "-f", "{{range .IPAM.Config}}{{.Subnet}} {{end}}", "aaa111", "gone"},
                                 {"network", "create", "--subnet", "10.213.1.0/24", "kl_internal"},
                                 // The image id from the document of the inspect
                                 // that resolves the exact name; the removal by
                                 // the id that name resolves to.
                                 {"inspect", "--type", "container", "--", "web"},
                                 {"inspect", "--type", "container", "--format", "{{.Id}}\t{{.Name}}", "--", "web"},
                                 {"rm", "-f", "fffeee"}}));
}

}  // namespace
}  // namespace kl::docker
