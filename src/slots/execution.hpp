#pragma once
// Running an assembled operator command inside the instance's container with
// `docker exec` under its deadline, its input fed while it runs, its output
// captured or saved to a file in the instance's data directory; and the
// container operations restart, stop and start.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "playbook/v3/actions.hpp"
#include "slots/assembly.hpp"
#include "slots/output.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::slots {

struct SlotExecution {
    std::string container;
    SlotInvocation invocation;
    std::optional<std::string> user;
    std::optional<std::string> working_dir;
    std::uint64_t limit_secs = 60;
    const playbook::v3::OpAction* action = nullptr;  // its `output`
    std::string uid;
    std::string species;
    const SlotValues* values = nullptr;  // without secret parameters
    SecretTexts secrets;
    std::filesystem::path save_root = "/data";
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Throws SlotFailure: "forma_invalida" for a refused `save_to`, "execucao"
// when docker cannot be run or the file cannot be created.
SlotOutput execute_slot(docker::Runtime& docker, const SlotExecution& run);

// `restart`, `stop` or `start` of the container; throws kl::Error for any
// other operation or when docker cannot be run.
RawOutput run_slot_docker_operation(docker::Runtime& docker, std::uint64_t limit_secs, const std::string& container,
                                    const std::string& operation);

}  // namespace kl::slots
