#pragma once
// The image of a template or of one of its components: a plain image
// reference, or a base image with named variants.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

struct ImageVariant {
    std::string id;
    std::string tag;
    bool is_default = false;  // key `default`
    std::optional<std::string> description;
    friend bool operator==(const ImageVariant&, const ImageVariant&) = default;
};

struct ImageVariants {
    std::string base;
    std::vector<ImageVariant> variants;
    bool pin = false;
    friend bool operator==(const ImageVariants&, const ImageVariants&) = default;
};

// Written in YAML without a marker of its form: a text is a reference,
// anything else is tried as the variants record.
struct Image {
    std::variant<std::string, ImageVariants> form;
    friend bool operator==(const Image&, const Image&) = default;
};

KL_DECLARE_RECORD(ImageVariant);
KL_DECLARE_RECORD(ImageVariants);

}  // namespace kl::playbook::v3
