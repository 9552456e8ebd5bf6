#pragma once
// A directory of this process's own, for the harnesses whose code under test
// reads files: made on first use under the temporary directory, and removed
// with everything in it when the process ends (a finished fuzzing run or a
// corpus replay), so that no run leaves files behind.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kl::fuzz {

inline const std::filesystem::path& scratch_dir() {
    struct Scratch {
        std::filesystem::path path;
        Scratch() {
            std::string tmpl = (std::filesystem::temp_directory_path() / "kl-fuzz.XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) std::abort();
            path = tmpl;
        }
        ~Scratch() {
            std::error_code ec;  // nothing more to do when it cannot go
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Scratch scratch;
    return scratch.path;
}

}  // namespace kl::fuzz
