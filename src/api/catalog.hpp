#pragma once
// The catalogue replies of the vorn server: the paged template list and the
// version list of one species. Read straight from the reply text, so a key
// given twice fails and errors carry a line and column.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace kl::api {

struct TaxonomyRef {
    std::string id;
    std::string name;
};
KL_RECORD(TaxonomyRef, "TaxonomyRef",
    KL_FIELD("id", id),
    KL_FIELD("name", name));

struct TemplateListItem {
    std::string id;
    std::string species;
    std::string version;
    std::string name;
    std::optional<TaxonomyRef> family;
    std::optional<TaxonomyRef> kingdom;
    std::optional<std::string> sector;
    std::string image;
    std::optional<std::string> category;
    std::optional<std::string> latest_version;
    std::optional<std::string> description;
};
KL_RECORD(TemplateListItem, "TemplateListItem",
    KL_FIELD("id", id),
    KL_FIELD("species", species),
    KL_FIELD("version", version),
    KL_FIELD("name", name),
    KL_FIELD("family", family),
    KL_FIELD("kingdom", kingdom),
    KL_FIELD("sector", sector),
    KL_FIELD("image", image),
    KL_FIELD("category", category),
    KL_FIELD("latest_version", latest_version),
    KL_FIELD("description", description));

struct TemplateVersionItem {
    std::string version;
    std::string status;
    std::optional<std::string> released_at;
    std::optional<std::string> changelog;
    std::optional<std::string> test_status;
    bool is_stable = false;
};
KL_RECORD(TemplateVersionItem, "TemplateVersionItem",
    KL_FIELD("version", version),
    KL_FIELD("status", status),
    KL_FIELD("released_at", released_at),
    KL_FIELD("changelog", changelog),
    KL_FIELD("test_status", test_status),
    KL_FIELD("is_stable", is_stable).with_default());

struct TemplatesPagination {
    std::uint32_t page = 0;
    std::uint32_t limit = 0;
    std::uint32_t per_page = 0;
    std::uint64_t total = 0;
    std::uint32_t total_pages = 0;
    bool has_next = false;
    bool has_prev = false;
};
KL_RECORD(TemplatesPagination, "TemplatesPagination",
    KL_FIELD("page", page).with_default(),
    KL_FIELD("limit", limit).with_default(),
    KL_FIELD("per_page", per_page).with_default(),
    KL_FIELD("total", total).with_default(),
    KL_FIELD("total_pages", total_pages).with_default(),
    KL_FIELD("has_next", has_next).with_default(),
    KL_FIELD("has_prev", has_prev).with_default());

struct TemplatesFilters {
    std::optional<std::string> search;
    std::optional<std::string> kingdom;
    std::optional<std::string> family;
};
KL_RECORD(TemplatesFilters, "TemplatesFilters",
    KL_FIELD("search", search),
    KL_FIELD("kingdom", kingdom),
    KL_FIELD("family", family));

// The reply of GET {api_url}/api/v1/templates.
struct TemplatesPageResponse {
    TemplatesPagination pagination;
    TemplatesFilters filters;
    std::optional<std::vector<TemplateListItem>> items;
    std::vector<TemplateListItem> templates;
};
KL_RECORD(TemplatesPageResponse, "TemplatesPageResponse",
    KL_FIELD("pagination", pagination),
    KL_FIELD("filters", filters).with_default(),
    KL_FIELD("items", items),
    KL_FIELD("templates", templates).with_default());

// The reply of GET {api_url}/api/v1/templates/{species}/versions.
struct TemplateVersionsData {
    std::string species;
    std::optional<std::string> current_version;
    std::uint64_t count = 0;
    std::vector<TemplateVersionItem> versions;
};
KL_RECORD(TemplateVersionsData, "TemplateVersionsData",
    KL_FIELD("species", species),
    KL_FIELD("current_version", current_version),
    KL_FIELD("count", count).with_default(),
    KL_FIELD("versions", versions).with_default());

// Throw kl::Error with the reader's message (line and column included).
TemplatesPageResponse read_templates_page(std::string_view text);

// The same reply with each item of `items` and of `templates` handed to
// `take` as it is read (`from_items` tells which list), never held with the
// others: what is returned holds no item, and `items` is set (empty) when
// the reply gives that list. The same errors as read_templates_page; items
// handed over before one are the caller's to drop.
using TemplateTaker = std::function<void(TemplateListItem&& item, bool from_items)>;
TemplatesPageResponse read_templates_page_handing(std::string_view text, const TemplateTaker& take);
TemplateVersionsData read_template_versions(std::string_view text);

}  // namespace kl::api
