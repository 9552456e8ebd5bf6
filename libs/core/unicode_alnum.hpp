#pragma once
// Letters and numbers in the Unicode sense, for rules that say
// "alphanumeric" of a text's characters: the Alphabetic property or the
// Numeric categories (Nd, Nl, No).

namespace kl {

bool is_unicode_alphanumeric(char32_t code_point);

}  // namespace kl
