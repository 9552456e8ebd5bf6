/*
 * Returns whatever string the KL_BINARY macro expands to here.
 */
#include "program_path.hpp"

const char* kl::bench::program() { return KL_BINARY; }
