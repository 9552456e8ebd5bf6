// Renders arbitrary text through the `{{...}}` placeholder language with a
// context that has values in every namespace. Nothing may crash or hang, and
// text without a placeholder must come back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "playbook/render_context.hpp"

namespace {

const kl::playbook::RenderContext& render_context() {
    static const kl::playbook::RenderContext ctx = [] {
        kl::playbook::RenderContext c;
        c.system = {"host", "linux", "amd64", 4, 8589934592, 8192, 8};
        c.container_name = "g_pg_main_1";
        c.inputs = {{"port", "8080"}, {"empty", ""}, {"neg", "-1.5"}};
        c.deploy = {{"BIG", "1e308"}, {"NAN", "nan"}};
        c.secrets = {{"pw", "secret"}};
        c.variables = {{"x", "inf"}, {"a.b", "7"}};
        return c;
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out = render_context().render(text);
    if (text.find("{{") == std::string_view::npos && out != text) __builtin_trap();
    return 0;
}
