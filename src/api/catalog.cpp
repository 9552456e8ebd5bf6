#include "api/catalog.hpp"

namespace kl::api {

TemplatesPageResponse read_templates_page(std::string_view text) {
    return records::read_json<TemplatesPageResponse>(text);
}

TemplateVersionsData read_template_versions(std::string_view text) {
    return records::read_json<TemplateVersionsData>(text);
}

}  // namespace kl::api
