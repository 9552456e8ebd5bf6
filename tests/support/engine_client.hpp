#pragma once
// The test harness's own line to the private engine: plain HTTP over the
// engine's unix socket, in this process. The harness's set-up and clean-up
// (containers, images, networks and volumes a test makes for itself and
// removes afterwards) go this way instead of starting a `docker` process for
// each step: on a small machine every such process costs a large share of a
// test's time. It is written apart from the program's own Docker code on
// purpose, so that a test's set-up never passes through the code it tests.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kl::test::engine {

// One answer of the engine. `reached` is false when nothing was sent (the
// socket does not answer): the caller may still ask the `docker` program,
// which then says in its own words why it cannot either.
struct Answer {
    bool reached = false;
    bool timed_out = false;
    bool complete = false;  // the whole answer was read
    long status = 0;
    std::string body;
    bool ok() const { return reached && complete && status >= 200 && status < 300; }
    // The engine's own message of a refusal ({"message": ...}), or the body.
    std::string message() const;
};

// The engine's socket path named by `host` (a DOCKER_HOST value, or "" for
// what DOCKER_HOST names now, the docker program's default when unset), and
// nullopt when the harness cannot reach it itself: not a unix socket, or the
// environment sets what would make the docker program talk otherwise
// (a context, a pinned API version).
std::optional<std::string> socket_for(const std::string& host);

// `text` with every byte but letters, digits and those in `kept` written
// as %XX.
std::string percent_escaped(const std::string& text, const std::string& kept);

// The query string of `pairs`, each escaped; empty when there are none.
std::string query(const std::vector<std::pair<std::string, std::string>>& pairs);

// Sends one request to the engine at `socket`, under the API version the
// docker program would use with it. `path` starts with '/' and holds its
// query; `body` is sent as JSON when given. `limit` bounds the whole exchange.
Answer call(const std::string& socket, const std::string& method, const std::string& path,
            const std::optional<std::string>& body = std::nullopt,
            std::chrono::milliseconds limit = std::chrono::seconds(60));

// Splits the engine's multiplexed stream (an exec's or a log's output) into
// its standard output and standard error.
std::pair<std::string, std::string> demultiplexed(const std::string& stream);

// The JSON text `json` laid out as the docker program prints inspected
// documents: four spaces a level, every value on its own line, empty
// objects and arrays kept closed. Strings are copied as they stand.
std::string indented(const std::string& json);

// `text` as a JSON string as the docker program's templates write one:
// no HTML escaping, control characters escaped.
std::string go_json_string(const std::string& text);

}  // namespace kl::test::engine
