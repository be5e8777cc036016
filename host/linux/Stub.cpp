// The packed Linux player's start-up: unpacks the player program (the whole file as linked) into
// static storage, writes it to an anonymous memory file and executes that in place of itself, with
// the same arguments, environment, standard streams and process.
#include <sys/mman.h>
#include <unistd.h>

#include "host/linux/PackedElf.h"
#include "player/CallTransform.h"
#include "player/Unpacker.h"

namespace {

void fail(const char* message) {
    size_t n = 0;
    while (message[n]) ++n;
    if (write(2, message, n) < 0) _exit(1);
    _exit(1);
}

}  // namespace

int main(int, char** argv, char** envp) {
    using namespace q3;
    uint8_t* const program = elfBuffer;
    unpack(kPackedElf, kPackedElfSize, program, kElfSize);
    transformCalls(program, kElfSize, -1);  // the packer made the calls' targets absolute
    const int fd = memfd_create("q3player", MFD_CLOEXEC);
    if (fd < 0) fail("q3player: no memory file for the program\n");
    for (size_t done = 0; done < kElfSize;) {
        const ssize_t n = write(fd, program + done, kElfSize - done);
        if (n <= 0) fail("q3player: cannot write the program to its memory file\n");
        done += size_t(n);
    }
    fexecve(fd, argv, envp);
    fail("q3player: cannot start the unpacked program\n");
}
