// Feeds arbitrary bytes to the v3 template reader. A template that reads
// must write into a YAML value and into YAML text that both read back to
// the same template (less the actions items that did not read, which the
// writers leave out), and its JSON form must either build or refuse with
// an error. A crash, hang, leak or a template that does not come back is a
// fault.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "playbook/v3/template_io.hpp"
#include "records/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kl::playbook::v3;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<TemplateV3> t;
    try {
        t = read_template_text(text);
    } catch (const kl::Error&) {
        return 0;  // refusing bad input is the expected outcome
    }
    kl::records::YamlValue tree = to_yaml_value(*t);
    t->actions.rejected.clear();
    try {
        if (!(read_template_value(tree) == *t)) __builtin_trap();
        if (!(read_template_text(kl::records::emit_yaml(tree)) == *t)) __builtin_trap();
    } catch (const kl::Error&) {
        __builtin_trap();
    }
    try {
        (void)to_json_value(*t).dump();
    } catch (const kl::Error&) {
        // A held value JSON cannot hold (a null key) is refused by name.
    }
    return 0;
}
