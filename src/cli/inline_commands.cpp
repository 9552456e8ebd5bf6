// The small commands the dispatcher runs itself, bound to their modules.

#include <iostream>

#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/commands.hpp"
#include "cli/v2/check.hpp"
#include "cli/v2/config.hpp"
#include "cli/v2/doctor.hpp"
#include "cli/v2/init.hpp"

namespace kl::cli {

int run_init(Init args, OutputFormat format) { return v2::run_init(args, format); }

int run_config_status(OutputFormat format) { return v2::run_config_status(format); }

int run_check() {
    return v2::run_check([] { return api::load_config().api_url; });
}

int run_doctor_traefik(DoctorTraefik args) { return v2::run_doctor_traefik(args, std::cout); }

}  // namespace kl::cli
