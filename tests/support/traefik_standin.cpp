#include "support/traefik_standin.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kl::test {

std::string start_traefik_standin(EngineLitter& litter, const std::filesystem::path& store_dir) {
    std::filesystem::create_directories(store_dir);
    const std::string name = litter.container("kl-traefik");
    auto r = docker_cmd({"run", "-d", "--name", name, "-v", store_dir.string() + ":/le", test_image(), "sh", "-c",
                         "httpd -f -p 80", "--certificatesresolvers.le.acme.storage=/le/acme.json"});
    EXPECT_TRUE(r.success()) << r.err;
    return name;
}

}  // namespace kl::test
