/*
 * Turns catalogue reply text into typed records. Two readers parse the whole reply at once; the
 * handing one pulls the text through a private record whose lists pass each item to the caller's
 * taker, then moves pagination and filters into an ordinary page.
 */
#include "api/catalog.hpp"

namespace kl::api {

TemplatesPageResponse read_templates_page(std::string_view text) {
    return records::read_json<TemplatesPageResponse>(text);
}

namespace {

// The page reply as read_templates_page_handing reads it: the lists' items
// handed on, in the reply's own order of members.
struct TemplatesPageHanded {
    TemplatesPagination pagination;
    TemplatesFilters filters;
    records::HandedItems<TemplateListItem> items;
    records::HandedItems<TemplateListItem> templates;
};
KL_RECORD(TemplatesPageHanded, "TemplatesPageResponse",
    KL_FIELD("pagination", pagination),
    KL_FIELD("filters", filters).with_default(),
    KL_FIELD("items", items).with_default(),
    KL_FIELD("templates", templates).with_default());

}  // namespace

TemplatesPageResponse read_templates_page_handing(std::string_view text, const TemplateTaker& take) {
    TemplatesPageHanded page;
    // A null `items` must count as not given, as it does for the optional list in
    // TemplatesPageResponse; `templates` is no optional there, so it gets no such leave.
    page.items.null_is_absent = true;
    page.items.take = [&](TemplateListItem&& item) { take(std::move(item), true); };
    page.templates.take = [&](TemplateListItem&& item) { take(std::move(item), false); };
    records::JsonPull pull(text, records::Dialect::json_text);
    records::Reader r(pull);
    try {
        records::start_document(r);
        records::read_node(r, page);
        records::finish_document(r);
    } catch (const records::ReadError& e) {
        records::raise_read_error(r, e);
    }
    TemplatesPageResponse out;
    out.pagination = std::move(page.pagination);
    out.filters = std::move(page.filters);
    // An empty list here still tells the caller that the reply had `items`, even `[]`; without the
    // key it stays unset.
    if (page.items.given) out.items.emplace();
    return out;
}

TemplateVersionsData read_template_versions(std::string_view text) {
    return records::read_json<TemplateVersionsData>(text);
}

}  // namespace kl::api
