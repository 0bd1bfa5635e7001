/*
 * Holds a fuzz input in an anonymous file that other code reopens by path, and picks an append
 * input's prefix.
 */
#include "morvane/fuzz/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

namespace morvane_fuzz {

memory_file::memory_file(const uint8_t* data, size_t size) : fd(memfd_create("fuzz-input", 0))
{
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
}

memory_file::~memory_file()
{
    if (fd >= 0)
        close(fd);
}

std::string file_prefix(const uint8_t* data, size_t size)
{
    if (size < 2)
        return std::string();
    const size_t rest = size - 2;
    // The + 1 lets the whole rest be chosen and avoids dividing by zero: 25 with 10 bytes left
    // gives 25 % 11 = 3.
    const size_t cut = (size_t(data[0]) | size_t(data[1]) << 8) % (rest + 1);
    return std::string(reinterpret_cast<const char*>(data + 2), cut);
}

}
