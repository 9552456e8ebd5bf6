// Which variables hold an admin password or look secret, and where the
// admin user of a probe comes from.

#include <gtest/gtest.h>

#include <map>

#include "adopt/credential.hpp"

namespace {

using kl::adopt::admin_password_env_keys;
using kl::adopt::is_secret_like_env_key;

TEST(AdminCredential, SecretLikeKeys) {
    // The species is etcd, which has no admin keys of its own (see KeysBySpecies), so a hit in
    // this loop can come from the name alone. Lower case and hyphens match as well.
    for (const char* key : {"db_password", "API-TOKEN", "OLDPWD", "X_PW", "jwt_signing", "MY_APIKEY", "aws_secret",
                            "PRIVATE_KEY", "CREDENTIALS_FILE", "PASSWD", "API_KEY"})
        EXPECT_TRUE(is_secret_like_env_key(key, "etcd")) << key;
    // PW alone is not secret although X_PW above is: the short form needs something before it.
    for (const char* key : {"USER", "PORT", "PATH", "PW", "TZ"}) EXPECT_FALSE(is_secret_like_env_key(key, "etcd")) << key;
    // By word under every species; an admin key of the species is secret
    // whatever its name says (exact match only).
    EXPECT_TRUE(is_secret_like_env_key("MYSQL_ROOT_PASSWORD", "redis"));
    // This is not an admin key of postgresql, so it is the word PASSWORD that makes it secret
    // here.
    EXPECT_TRUE(is_secret_like_env_key("REDIS_PASSWORD", "postgresql"));
}

TEST(AdminCredential, KeysBySpecies) {
    // The comparison is ordered: for mariadb its own variable must come before the MySQL one.
    EXPECT_EQ(admin_password_env_keys("mariadb"), (std::vector<std::string>{"MARIADB_ROOT_PASSWORD", "MYSQL_ROOT_PASSWORD"}));
    EXPECT_EQ(admin_password_env_keys("mysql"), (std::vector<std::string>{"MYSQL_ROOT_PASSWORD"}));
    EXPECT_EQ(admin_password_env_keys("postgresql"), (std::vector<std::string>{"POSTGRES_PASSWORD"}));
    EXPECT_EQ(admin_password_env_keys("mongodb"), (std::vector<std::string>{"MONGO_INITDB_ROOT_PASSWORD"}));
    EXPECT_EQ(admin_password_env_keys("redis"), (std::vector<std::string>{"REDIS_PASSWORD"}));
    // Species names match by exact case, so "Redis" gets an empty list and not the keys of
    // "redis".
    EXPECT_TRUE(admin_password_env_keys("Redis").empty());
    EXPECT_TRUE(admin_password_env_keys("etcd").empty());
    EXPECT_TRUE(kl::adopt::admin_probe_script("etcd").empty());
}

TEST(AdminCredential, AdminUser) {
    std::map<std::string, std::string> env;
    // The map is captured by reference, so assigning env below changes what the same lookup
    // answers. An absent key gives null.
    auto lookup = [&](const std::string& key) -> const std::string* {
        auto it = env.find(key);
        return it == env.end() ? nullptr : &it->second;
    };
    EXPECT_EQ(kl::adopt::admin_user("postgresql", lookup), "postgres");
    EXPECT_EQ(kl::adopt::admin_user("mongodb", lookup), "root");
    EXPECT_EQ(kl::adopt::admin_user("mysql", lookup), "root");
    env = {{"POSTGRES_USER", "app"}, {"MONGO_INITDB_ROOT_USERNAME", "admin"}};
    EXPECT_EQ(kl::adopt::admin_user("postgresql", lookup), "app");
    EXPECT_EQ(kl::adopt::admin_user("mongodb", lookup), "admin");
    EXPECT_EQ(kl::adopt::admin_user("mariadb", lookup), "root");
}

}  // namespace
