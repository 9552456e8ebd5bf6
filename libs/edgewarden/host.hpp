#pragma once
// The two ways the doctor and the directory scan reach the host: the file
// system and the clock, as small interfaces so that tests can stand in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kl::edgewarden {

// Every failure throws kl::Error with the operating system's text ("No
// such file or directory (os error 2)").
class Fs {
public:
    virtual ~Fs() = default;
    virtual std::string read_to_string(const std::filesystem::path& path) const = 0;
    // Full paths of the entries, in the order the system lists them.
    virtual std::vector<std::filesystem::path> read_dir(const std::filesystem::path& dir) const = 0;
    // Following links; false for any failure.
    virtual bool is_file(const std::filesystem::path& path) const = 0;
    virtual bool is_dir(const std::filesystem::path& path) const = 0;
    virtual void write_atomic(const std::filesystem::path& path, std::string_view bytes) const = 0;
    // A missing file counts as removed.
    virtual void remove_file(const std::filesystem::path& path) const = 0;
    virtual void create_dir_all(const std::filesystem::path& dir) const = 0;
};

struct WallTime {
    std::int64_t seconds = 0;  // since the Unix epoch
    std::uint32_t nanos = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
};

class RealFs final : public Fs {
public:
    std::string read_to_string(const std::filesystem::path& path) const override;
    std::vector<std::filesystem::path> read_dir(const std::filesystem::path& dir) const override;
    bool is_file(const std::filesystem::path& path) const override;
    bool is_dir(const std::filesystem::path& path) const override;
    void write_atomic(const std::filesystem::path& path, std::string_view bytes) const override;
    void remove_file(const std::filesystem::path& path) const override;
    void create_dir_all(const std::filesystem::path& dir) const override;
};

class SystemClock final : public Clock {
public:
    WallTime now() const override;
};

}  // namespace kl::edgewarden
