#pragma once
// The value sets of the command line (the words an option accepts, each with
// its help text) and the KEY=VALUE pair. Plain data, shared by the argument
// records of the commands.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "output/format.hpp"
#include "templates/load_choice.hpp"

namespace kl::cli {

using kl::output::OutputFormat;

// Where deploy, adopt and validate read the species template (default local).
using kl::templates::TemplateLoadSource;
// Where ask, list templates, actions list and run read templates (default remote).
enum class TemplateSource { remote, local };
// The release channel asked of the catalogue.
using kl::templates::TemplateChannel;
using kl::output::DeployOutputFormat;
// templates list --source.
enum class CatalogSource { local, remote, both };

// One value of a command-line enum: the exact word typed and its help text.
template <class E>
struct EnumValue {
    E value;
    std::string_view name;
    std::string_view help;
};

// The vocabulary of each enum, in declaration order (the order offered in help).
template <class E>
std::span<const EnumValue<E>> enum_values();
template <> std::span<const EnumValue<OutputFormat>> enum_values<OutputFormat>();
template <> std::span<const EnumValue<TemplateLoadSource>> enum_values<TemplateLoadSource>();
template <> std::span<const EnumValue<TemplateSource>> enum_values<TemplateSource>();
template <> std::span<const EnumValue<TemplateChannel>> enum_values<TemplateChannel>();
template <> std::span<const EnumValue<DeployOutputFormat>> enum_values<DeployOutputFormat>();
template <> std::span<const EnumValue<CatalogSource>> enum_values<CatalogSource>();

// The word of an enum value as typed on the command line.
template <class E>
std::string_view to_string(E value) {
    for (const auto& v : enum_values<E>())
        if (v.value == value) return v.name;
    return {};
}

using KeyValue = std::pair<std::string, std::string>;

}  // namespace kl::cli
