// The credentials of a configured server address, hidden from whatever
// shows the address.

#include <gtest/gtest.h>

#include <utility>

#include "http/url_credentials.hpp"

namespace kl::http {
namespace {

TEST(UrlCredentials, UserInformationGoesWhetherTheAddressParsesOrNot) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:secret@vorn.example/x", "https://***@vorn.example/x"},
        {"https://vorn.example/x", "https://vorn.example/x"},
        // Addresses the parser refuses: a port out of range, a blank, an
        // unclosed "[", no scheme.
        {"http://user:s3cr3t@vorn.example:99999/x", "http://***@vorn.example:99999/x"},
        {"https://u:p w@bad host/x", "https://***@bad host/x"},
        {"http://user:s3cr3t@[::1/x", "http://***@[::1/x"},
        {"http://user:s3cr3t@[::1:8080", "http://***@[::1:8080"},
        {"u:secret@bad host", "***@bad host"},
        // A "?" or "#" inside the password does not end the user information.
        {"http://user:s3#cr3t@vorn.example:99999/x", "http://***@vorn.example:99999/x"},
        {"http://user:s3?cr3t@bad host/x", "http://***@bad host/x"},
        // Nor does a "/": where the password ends cannot be told, so
        // whatever stands before the last "@" goes.
        {"http://us:pa/ss@127.0.0.1:99999/", "http://***@127.0.0.1:99999/"},
        {"http://us:p@s/s@bad host/x", "http://***@bad host/x"},
        {"https://bad host/a@b", "https://***@b"},
        // Without an "@" nothing is taken for a password.
        {"https://bad host/a/b", "https://bad host/a/b"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(mask_credentials(url), shown) << url;
}

TEST(UrlCredentials, CredentialsInTheQueryGoTheirValueOnly) {
    // The parameter's name kept and every other part of the address as
    // written.
    const std::pair<const char*, const char*> queries[] = {
        {"https://vorn.example/api?token=s3cr3t&region=eu#top", "https://vorn.example/api?token=***&region=eu#top"},
        {"https://u:pw@vorn.example:8443/x?Access_Token=s3cr3t", "https://***@vorn.example:8443/x?Access_Token=***"},
        {"https://vorn.example/?a=1&api_key=k1&apikey=k2&client_secret=c&password=p&sig=s&keep=1",
         "https://vorn.example/?a=1&api_key=***&apikey=***&client_secret=***&password=***&sig=***&keep=1"},
        // The name as the server decodes it; an empty value has nothing to hide.
        {"https://vorn.example/?%74oken=s3cr3t&token=&tok=fine", "https://vorn.example/?%74oken=***&token=&tok=fine"},
        {"https://bad host/x?token=s3cr3t", "https://bad host/x?token=***"},
        {"http://vorn.example:99999/x?token=s3cr3t", "http://vorn.example:99999/x?token=***"},
        {"http://[::1/x?api_key=s3cr3t", "http://[::1/x?api_key=***"},
        {"https://vorn.example/x#token=frag", "https://vorn.example/x#token=frag"},
    };
    for (const auto& [url, shown] : queries) EXPECT_EQ(mask_credentials(url), shown) << url;
}

}  // namespace
}  // namespace kl::http
