// `self-update`: the command's arguments in, the self-update module's run out.

#include "api/config_file.hpp"
#include "cli/commands.hpp"
#include "self_update/self_update.hpp"

namespace kl::cli {

int run_self_update(std::filesystem::path install_path, std::optional<std::string> url, std::string channel,
                    bool force, bool check, bool json) {
    self_update::Options options;
    options.install_path = std::move(install_path);
    options.url = std::move(url);
    options.channel = std::move(channel);
    options.force = force;
    options.check = check;
    options.json = json;
    // Read before anything is downloaded: a config.yaml that does not read
    // stops the run here rather than after a download it could not check.
    if (!check) options.release_public_key = api::configured_release_public_key();
    self_update::run_self_update(options);
    return 0;
}

}  // namespace kl::cli
