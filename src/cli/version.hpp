#pragma once
namespace kl::cli {
// The program's version as shown by --version and in every envelope.
extern const char* const kVersion;
}
