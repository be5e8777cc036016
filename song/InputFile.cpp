#include "song/InputFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "song/SourceError.h"

namespace q3 {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

}  // namespace

std::vector<uint8_t> readInputFile(const std::string& path, size_t limit, const std::string& kind) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device waiting for a line, returns at once.
    const Descriptor in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0) throw SourceError(path, "", std::string("cannot open: ") + std::strerror(errno));
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) throw SourceError(path, "", std::string("cannot open: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw SourceError(path, "", "is a directory, not a file");
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
        throw SourceError(path, "", std::string("is ") + kindOf(st.st_mode) + ", not a file; inputs are regular files");
    const std::string tooLarge = "larger than " + std::to_string(limit >> 20) + " MiB, the limit for " + kind;
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) throw SourceError(path, "", tooLarge);
    // Read straight into the result in pieces, so that an endless device (/dev/zero) stops at the
    // limit; a regular file's size is known, and its last piece finds the end.
    constexpr size_t kPiece = 1 << 16;
    std::vector<uint8_t> bytes;
    if (S_ISREG(st.st_mode)) bytes.reserve(size_t(st.st_size) + 1);
    size_t used = 0;
    for (;;) {
        if (bytes.size() == used) bytes.resize(std::max(used + kPiece, bytes.capacity()));
        const ssize_t n = ::read(in.fd, bytes.data() + used, bytes.size() - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw SourceError(path, "", std::string("read error: ") + std::strerror(errno));
            pollfd ready{in.fd, POLLIN, 0};
            if (::poll(&ready, 1, kInputDeviceWaitMs) <= 0) throw SourceError(path, "", "a device that gives nothing to read");
            continue;
        }
        used += size_t(n);
        if (used > limit) throw SourceError(path, "", tooLarge);
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace q3
