// Loaded into the program under test (LD_PRELOAD): a read from a pipe that
// brings the bytes "KL-UNREADABLE" fails with EIO instead, as a read from a
// broken device does. Tests show through the binary what the program makes
// of output it could not read. The programs that print the marker build it
// from two pieces, so that no script text read from a file holds it whole.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using Read = ssize_t (*)(int, void*, size_t);

ssize_t checked(int fd, void* buf, ssize_t n) {
    static constexpr char kMarker[] = "KL-UNREADABLE";
    struct stat st {};
    if (n <= 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return n;
    if (::memmem(buf, static_cast<size_t>(n), kMarker, sizeof kMarker - 1) == nullptr) return n;
    errno = EIO;
    return -1;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    static const Read real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    return checked(fd, buf, real(fd, buf, count));
}

extern "C" ssize_t __read_chk(int fd, void* buf, size_t count, size_t) { return read(fd, buf, count); }
