// A container's whole create-time configuration: read from its inspect
// document without what Docker chose, changed only where a recreation
// changes it, given back on the command line member by member (or refused
// by name), and compared with what Docker made by meaning.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "docker/create_document.hpp"
#include "docker/launch_config.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using json = nlohmann::json;

constexpr const char* kId = "0123456789abcdef0123";

json inspect(const std::string& config, const std::string& host, const std::string& networks = "{}") {
    return json::parse(std::string(R"({"Id":")") + kId + R"(","Config":)" + config + R"(,"HostConfig":)" + host +
                       R"(,"NetworkSettings":{"Networks":)" + networks + "}}");
}

// What Docker chose goes; what the deployment chose stays, on every part.
TEST(CreateDocument, DockersOwnChoicesAreLeftOutAndTheDeploymentsKept) {
    const json endpoint = json::parse(R"({"IPAMConfig":{"IPv4Address":"10.77.0.50"},"Links":["other:src"],
        "Aliases":["0123456789ab","myhost","db"],"NetworkID":"n","EndpointID":"e","Gateway":"10.77.0.1",
        "IPAddress":"10.77.0.50","IPPrefixLen":24,"MacAddress":"02:42:0a:4d:00:32"})");
    const auto own = json::parse(create_document_of(inspect(
        R"({"Hostname":"myhost","Domainname":"example.test","AttachStdout":true,"StdinOnce":true,"Tty":true})",
        R"({"ConsoleSize":[24,80],"ContainerIDFile":"/tmp/id","OomScoreAdj":100,"Links":["/other:/app/src"]})",
        "{\"net\":" + endpoint.dump() + ",\"other\":{\"IPAddress\":\"10.0.0.3\",\"IPAMConfig\":null}}")));
    EXPECT_EQ(own["Config"], json::parse(R"({"Hostname":"myhost","Domainname":"example.test","Tty":true})"));
    EXPECT_EQ(own["HostConfig"], json::parse(R"({"OomScoreAdj":100,"Links":["other:src"]})"));
    EXPECT_EQ(own["Endpoints"], json::parse(R"({"net":{"IPAMConfig":{"IPv4Address":"10.77.0.50"},
        "Links":["other:src"],"Aliases":["db"]},"other":{}})"));
    // Whether an attach's end closes the input is the container's own only
    // where the input is open without a terminal.
    EXPECT_EQ(json::parse(create_document_of(inspect(R"({"OpenStdin":true,"StdinOnce":false})", "{}")))["Config"],
              json::parse(R"({"OpenStdin":true,"StdinOnce":false})"));
    EXPECT_EQ(json::parse(create_document_of(inspect(R"({"OpenStdin":true,"Tty":true,"StdinOnce":false})", "{}")))["Config"],
              json::parse(R"({"OpenStdin":true,"Tty":true})"));
    // The short id as host name, or a host name in the host's namespace.
    for (const auto& [config, host] : {std::pair{R"({"Hostname":"0123456789ab"})", "{}"},
                                       std::pair{R"({"Hostname":"buildhost"})", R"({"NetworkMode":"host"})"},
                                       std::pair{R"({"Hostname":"buildhost"})", R"({"UTSMode":"host"})"}}) {
        SCOPED_TRACE(std::string(config) + host);
        EXPECT_FALSE(json::parse(create_document_of(inspect(config, host)))["Config"].contains("Hostname"));
    }
}

// A MAC address the deployment gave is the container's own, however the
// engine shows it: in the container's Config (an engine of API 1.41) or on
// the endpoint of the network it was created on alone (a later one); one on
// a further network stays that endpoint's. One Docker derived from the
// endpoint's address, or none while the container is stopped, is Docker's.
TEST(CreateDocument, AMacAddressTheDeploymentGaveIsKeptAndOneDockerDerivedIsLeftOut) {
    const auto endpoint = [](const char* ip, const char* mac) {
        return fmt::format(R"({{"IPAddress":"{}","MacAddress":"{}","EndpointID":"e"}})", ip, mac);
    };
    struct Case {
        const char* name;
        std::string config, host, networks;
        json container_mac;  // Config.MacAddress of the document; null for none
        json endpoints;
    };
    const Case cases[] = {
        {"given at create, running", R"({"MacAddress":"02:11:22:33:44:60"})", R"({"NetworkMode":"net"})",
         "{\"net\":" + endpoint("10.88.0.2", "02:11:22:33:44:60") + ",\"bridge\":" +
             endpoint("10.213.0.2", "02:42:0a:d5:00:02") + "}",
         "02:11:22:33:44:60", json::parse(R"({"net":{},"bridge":{}})")},
        {"given at create, stopped", R"({"MacAddress":"02:11:22:33:44:60"})", R"({"NetworkMode":"net"})",
         "{\"net\":" + endpoint("", "") + "}", "02:11:22:33:44:60", json::parse(R"({"net":{}})")},
        {"on the endpoint alone", R"({"MacAddress":""})", R"({"NetworkMode":"net"})",
         "{\"net\":" + endpoint("10.88.0.2", "02:11:22:33:44:60") + "}", "02:11:22:33:44:60",
         json::parse(R"({"net":{}})")},
        {"on the default network's endpoint alone", "{}", R"({"NetworkMode":"default"})",
         "{\"bridge\":" + endpoint("172.17.0.2", "02:11:22:33:44:61") + "}", "02:11:22:33:44:61",
         json::parse(R"({"bridge":{}})")},
        {"on a further network", "{}", R"({"NetworkMode":"net"})",
         "{\"net\":" + endpoint("10.88.0.2", "02:42:0a:58:00:02") + ",\"other\":" +
             endpoint("10.89.0.2", "02:11:22:33:44:62") + "}",
         nullptr, json::parse(R"({"net":{},"other":{"MacAddress":"02:11:22:33:44:62"}})")},
        {"derived, in either case", "{}", R"({"NetworkMode":"bridge"})",
         "{\"bridge\":" + endpoint("172.17.0.2", "02:42:AC:11:00:02") + ",\"other\":" +
             endpoint("10.89.0.2", "02:42:0a:59:00:02") + "}",
         nullptr, json::parse(R"({"bridge":{},"other":{}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json own = json::parse(create_document_of(inspect(c.config, c.host, c.networks)));
        EXPECT_EQ(own["Config"].value("MacAddress", json()), c.container_mac);
        EXPECT_EQ(own["Endpoints"], c.endpoints);
    }

    // The command line gives the container's own as docker's --mac-address;
    // one on a further network has no flag of `docker network connect`.
    ContainerLaunchConfig e;
    e.document = create_document_of(inspect(R"({"Image":"img:1","Cmd":["serve"]})", R"({"NetworkMode":"net"})",
                                            "{\"net\":" + endpoint("10.88.0.2", "02:11:22:33:44:60") +
                                                ",\"other\":" + endpoint("10.89.0.2", "02:11:22:33:44:62") + "}"));
    e.image = "img:1";
    e.network = "net";
    e.extra_networks = {"other"};
    const json meant = meant_document(e);
    EXPECT_EQ(kl::test::error_of([&] { document_create_args(meant, nullptr); }),
              "the docker command line cannot carry the container's Endpoints.other.MacAddress (a MAC address on a "
              "further network, which `docker network connect` has no flag for)");
    json on_one_network = meant;
    on_one_network["Endpoints"].erase("other");
    const auto args = document_create_args(on_one_network, nullptr);
    const auto flag = std::find(args.begin(), args.end(), "--mac-address");
    ASSERT_NE(flag, args.end()) << testing::PrintToString(args);
    ASSERT_NE(flag + 1, args.end());
    EXPECT_EQ(flag[1], "02:11:22:33:44:60");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--mac-address"), 1);

    // Read back from an engine that shows it on the endpoint alone, it is
    // the same; one Docker derived in its place is a loss.
    const auto made = [&](const char* mac) {
        return json::parse(R"({"Id":"fedcba9876543210","Config":{"Image":"img:1","Cmd":["serve"]},
            "HostConfig":{"NetworkMode":"net"},"NetworkSettings":{"Networks":{"net":)" +
                           endpoint("10.88.0.3", mac) + ",\"other\":" + endpoint("10.89.0.3", "02:11:22:33:44:62") +
                           "}}}");
    };
    EXPECT_EQ(document_differences(meant, made("02:11:22:33:44:60"), nullptr), std::vector<std::string>{});
    EXPECT_EQ(document_differences(meant, made("02:42:0a:58:00:03"), nullptr),
              std::vector<std::string>{"Config.MacAddress"});

    // On the host's network the container has no interface of its own for
    // it to name.
    e.network = "host";
    e.extra_networks.clear();
    EXPECT_FALSE(meant_document(e)["Config"].contains("MacAddress"));
}

// docker 25 and later give a MAC address per network, which they refuse to
// send under an API older than 1.44: the command line refuses it by name
// before anything runs. An older docker gives it as the container's, which
// every engine takes; a version docker does not tell refuses nothing.
TEST(CreateDocument, AMacAddressDockerCannotHandTheEngineIsRefusedByName) {
    const json with_mac = json::parse(R"({"Config":{"MacAddress":"02:11:22:33:44:60"},"HostConfig":{}})");
    const json without = json::parse(R"({"Config":{"MacAddress":""},"HostConfig":{}})");
    struct Case {
        const json* meant;
        const char *spoken, *own;
        bool refused;
    };
    const Case cases[] = {
        {&with_mac, "1.41", "1.50", true},  {&with_mac, "1.43", "1.44", true},
        {&with_mac, "1.44", "1.50", false}, {&with_mac, "1.47", "1.47", false},
        {&with_mac, "1.41", "1.43", false}, {&with_mac, "", "1.50", false},
        {&with_mac, "1.41", "x", false},    {&without, "1.41", "1.50", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.meant->dump(), c.spoken, c.own));
        const std::string error = kl::test::error_of([&] { require_mac_address_carried(*c.meant, c.spoken, c.own); });
        if (c.refused)
            EXPECT_EQ(error, fmt::format("the docker command line cannot carry the container's Config.MacAddress "
                                         "(docker of API {} gives a MAC address per network, which needs API 1.44, and "
                                         "this engine speaks API {}: docker would refuse it only once the container was "
                                         "stopped)",
                                         c.own, c.spoken));
        else
            EXPECT_EQ(error, "<no error>");
    }
}

// The command line gives each member its flag, leaves what the image gives
// to the image, and refuses by name what no flag carries, before anything
// runs; the same member in a form a flag carries is given.
TEST(CreateDocument, TheCommandLineGivesEachMemberOrRefusesItByName) {
    const json image = json::parse(R"({"Entrypoint":["tini","--"],"Cmd":["serve"],
        "Healthcheck":{"Test":["CMD","probe"]},"Env":["PATH=/bin"]})");
    struct Case {
        std::string config, host, refusal;
    };
    const Case cases[] = {
        {R"({"Cmd":["serve"]})", R"({"XUnknown":1})", "HostConfig.XUnknown (no flag of `docker create` gives it)"},
        {R"({"XOther":"x"})", "{}", "Config.XOther (no flag of `docker create` gives it)"},
        {R"({"Entrypoint":["sh","-c"]})", "{}", "Config.Entrypoint (an entry point of several elements)"},
        {R"({"Healthcheck":{"Test":["CMD","pg_isready"]}})", "{}", "Config.Healthcheck (a health check in exec form)"},
        {R"({"Cmd":["serve"]})", R"({"SecurityOpt":["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\"}"]})",
         "HostConfig.SecurityOpt (a seccomp profile given by its content)"},
        {R"({"Cmd":["serve"]})", R"({"Mounts":[{"Type":"volume","Target":"/d","VolumeOptions":{"XNew":true}}]})",
         "HostConfig.Mounts.VolumeOptions.XNew (no flag of `docker create` gives it)"},
        // `docker create --interactive` closes the input after the first
        // attach; with a terminal that closes nothing.
        {R"({"Cmd":["serve"],"OpenStdin":true,"StdinOnce":false})", "{}",
         "Config.StdinOnce (an open standard input that stays open after an attach)"},
        {R"({"Cmd":["serve"],"OpenStdin":true,"Tty":true,"StdinOnce":false})", "{}", ""},
        {R"({"Cmd":["serve"],"OpenStdin":true,"StdinOnce":true})", "{}", ""},
        // Docker reads --mount as CSV: a source holding a comma, a quote or
        // a line break is given quoted; a carriage return before a line
        // break, which its reader drops, has no form.
        {R"({"Cmd":["serve"]})", R"({"Mounts":[{"Type":"bind","Source":"/srv/a,b\"c\nd","Target":"/d"}]})", ""},
        {R"({"Cmd":["serve"]})", R"({"Mounts":[{"Type":"bind","Source":"/srv/a\r\nb","Target":"/d"}]})",
         "HostConfig.Mounts (a value holding a carriage return before a line break)"},
        // What the image gives, in forms no flag has, is the image's.
        {R"({"Entrypoint":["tini","--"],"Cmd":["serve"],"Healthcheck":{"Test":["CMD","probe"]}})", "{}", ""},
        {R"({"XUnknown":null,"Cmd":["serve"],"Healthcheck":{"Test":["CMD-SHELL","pg_isready"],"Interval":1500000000}})",
         R"({"SecurityOpt":["seccomp=unconfined"],"XUnknown":[]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config + " " + c.host);
        json meant = json::parse(create_document_of(inspect(c.config, c.host)));
        meant["Config"]["Image"] = "img:1";
        const std::string error = kl::test::error_of([&] { document_create_args(meant, &image); });
        if (c.refusal.empty())
            EXPECT_EQ(error, "<no error>");
        else
            EXPECT_EQ(error, "the docker command line cannot carry the container's " + c.refusal);
    }
    json meant = json::parse(create_document_of(inspect(
        R"({"Hostname":"myhost","Tty":true,"OpenStdin":true,"ExposedPorts":{"9999/tcp":{}},"Cmd":["serve","-v"],
            "Entrypoint":["tini","--"],"Labels":{"a":"b"}})",
        R"({"OomScoreAdj":100,"MemorySwappiness":0,"CgroupnsMode":"private","DeviceCgroupRules":["c 1:3 mr"],
            "PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}],"53/udp":[{"HostIp":"","HostPort":"53"}]},
            "RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3},"NetworkMode":"net","PidMode":"host"})",
        R"({"net":{"IPAMConfig":{"IPv4Address":"10.77.0.50"},"Aliases":["db"]}})")));
    meant["Config"]["Image"] = "img:1";
    meant["Main"] = "net";
    EXPECT_EQ(document_create_args(meant, &image),
              (std::vector<std::string>{"--expose", "9999/tcp", "--hostname", "myhost", "--interactive", "--tty",
                                        "--label", "a=b", "--cgroupns", "private", "--device-cgroup-rule", "c 1:3 mr",
                                        "--memory-swappiness", "0", "--network", "net", "--oom-score-adj", "100",
                                        "--pid", "host", "--publish", "53:53/udp", "--publish", "127.0.0.1:8080:80",
                                        "--restart", "on-failure:3", "--network-alias", "db", "--ip", "10.77.0.50",
                                        "img:1", "serve", "-v"}));
}

// A change changes what it changes: every other member, the ports' every
// binding, a retry count and a mount's options included, is the old one's.
TEST(CreateDocument, ARecreationChangesOnlyWhatItsChangeChanges) {
    const std::string old = create_document_of(inspect(
        R"({"Image":"img:1","Env":["A=1"],"Labels":{"l":"1"},"ExposedPorts":{"80/tcp":{}},"Hostname":"h"})",
        R"({"PortBindings":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"}]},
            "RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3},"OomScoreAdj":100,
            "Binds":["data:/data:rw,z"],"Mounts":[{"Type":"tmpfs","Target":"/run"}],"NetworkMode":"net"})",
        R"({"net":{"IPAMConfig":{"IPv4Address":"10.77.0.50"}}})"));
    ContainerLaunchConfig c;
    c.document = old;
    c.image = "img:1";
    c.env = {{"A", "1"}};
    c.labels = {{"l", "1"}, {"kl_uid", "u"}};
    c.restart_policy = "on-failure:3";
    c.network = "net";
    c.volumes = {{"data", "/data", false}, {"anon0123", "/cache", false}};
    c.ports = {{8080, 80, "tcp", "0.0.0.0"}};
    json same = meant_document(c);
    EXPECT_EQ(same["HostConfig"]["PortBindings"], json::parse(old)["HostConfig"]["PortBindings"]);
    EXPECT_EQ(same["HostConfig"]["RestartPolicy"], json::parse(R"({"Name":"on-failure","MaximumRetryCount":3})"));
    EXPECT_EQ(same["HostConfig"]["Binds"], json::parse(R"(["data:/data:rw,z","anon0123:/cache"])"));
    EXPECT_EQ(same["HostConfig"]["Mounts"], json::parse(R"([{"Type":"tmpfs","Target":"/run"}])"));
    EXPECT_EQ(same["Endpoints"], json::parse(R"({"net":{"IPAMConfig":{"IPv4Address":"10.77.0.50"}}})"));
    EXPECT_EQ(same["Config"]["Labels"], json::parse(R"({"l":"1","kl_uid":"u"})"));
    c.ports = {{15432, 5432, "tcp", "127.0.0.1"}};
    json moved = meant_document(c);
    EXPECT_EQ(moved["HostConfig"]["PortBindings"],
              json::parse(R"({"5432/tcp":[{"HostIp":"127.0.0.1","HostPort":"15432"}]})"));
    EXPECT_EQ(moved["Config"]["ExposedPorts"], json::parse(R"({"5432/tcp":{}})"));
    moved["HostConfig"].erase("PortBindings");
    same["HostConfig"].erase("PortBindings");
    EXPECT_EQ(moved["HostConfig"], same["HostConfig"]);
    EXPECT_EQ(moved["Config"]["Hostname"], "h");
}

// Two documents that mean one configuration compare equal, whichever client
// wrote them; a member lost, added or changed is named by its path.
TEST(CreateDocument, TheReadBackComparesByMeaningAndNamesEachDifference) {
    ContainerLaunchConfig c;
    c.document = create_document_of(inspect(
        R"({"Image":"img:1","Env":["A=1","B=x","B=y"],"Hostname":"myhost"})",
        R"({"CapAdd":["NET_ADMIN"],"NetworkMode":"default","Dns":null,"RestartPolicy":{"Name":""},"XUnknown":1,
            "Links":["/other:/app/src"]})"));
    c.image = "img:1";
    c.network = "bridge";
    c.env = {{"B", "x"}, {"A", "1"}, {"B", "y"}};
    const json meant = meant_document(c);
    const auto made = [&](const std::string& config, const std::string& host) {
        return json::parse(R"({"Id":"fedcba9876543210","Config":)" + config + R"(,"HostConfig":)" + host +
                           R"(,"NetworkSettings":{"Networks":{"bridge":{"IPAddress":"10.213.0.5"}}}})");
    };
    const std::string same_config = R"({"Image":"img:1","Env":["A=1","B=x","PATH=/bin","B=y"],"Hostname":"myhost",
        "AttachStdout":true})";
    const std::string same_host = R"({"CapAdd":["CAP_NET_ADMIN"],"NetworkMode":"bridge","Dns":[],
        "RestartPolicy":{"Name":"no","MaximumRetryCount":0},"Runtime":"runc","XUnknown":1,
        "Links":["/other:/app/src"]})";
    const json image = json::parse(R"({"Env":["PATH=/bin"]})");
    EXPECT_EQ(document_differences(meant, made(same_config, same_host), &image), std::vector<std::string>{});
    EXPECT_EQ(document_differences(meant,
                                   made(R"({"Image":"img:1","Env":["A=2","B=y","B=x","C=1"],"Hostname":"fedcba987654"})",
                                        R"({"CapAdd":["CAP_NET_ADMIN"],"OomScoreAdj":5,"NetworkMode":"default","RestartPolicy":{"Name":"no"}})"),
                                   &image),
              (std::vector<std::string>{"environment variable `A`", "environment variable `B`",
                                        "environment variable `C` it was not given", "Config.Hostname",
                                        "HostConfig.Links", "HostConfig.OomScoreAdj", "HostConfig.XUnknown"}));

    // No entry point beside an image that has one was emptied at create:
    // it stays emptied, on the command line as docker asks for it, and the
    // image's coming back is a difference.
    const json image_with_entry = json::parse(R"({"Entrypoint":["tini","--"],"Cmd":["x"]})");
    const std::string made_on_it = create_document_of(
        inspect(R"({"Image":"img:1","Cmd":["serve"],"Entrypoint":null})", R"({"NetworkMode":"default"})"));
    EXPECT_EQ(json::parse(with_emptied_entrypoint(made_on_it, json::parse(R"({"Cmd":["x"]})")))["Config"]["Entrypoint"],
              nullptr);
    ContainerLaunchConfig e;
    e.document = with_emptied_entrypoint(made_on_it, image_with_entry);
    e.image = "img:1";
    e.network = "bridge";
    const json emptied = meant_document(e);
    const auto args = document_create_args(emptied, &image_with_entry);
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"--entrypoint", "", "img:1", "serve"}));
    EXPECT_EQ(document_differences(emptied, made(R"({"Image":"img:1","Cmd":["serve"],"Entrypoint":null})", R"({"NetworkMode":"bridge"})"),
                                   &image_with_entry),
              std::vector<std::string>{});
    EXPECT_EQ(document_differences(emptied, made(R"({"Image":"img:1","Cmd":["serve"],"Entrypoint":["tini","--"]})",
                                        R"({"NetworkMode":"bridge"})"),
                                   &image_with_entry),
              std::vector<std::string>{"Config.Entrypoint"});
}

}  // namespace
}  // namespace kl::docker
