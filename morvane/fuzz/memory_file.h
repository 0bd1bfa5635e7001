#ifndef MORVANE_FUZZ_MEMORY_FILE_H
#define MORVANE_FUZZ_MEMORY_FILE_H

// Fuzz inputs as files with a name, as the readers and appenders open paths.

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane_fuzz {

// The bytes in an anonymous memory file, named /proc/self/fd/<fd>; fd < 0
// when it could not be made.
struct memory_file {
    int fd;
    std::string path;

    memory_file(const uint8_t* data, size_t size);
    ~memory_file();
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
};

// An appender's input: its first two bytes (little-endian) choose how much of
// the rest, a real file, lies in the file before the append.
std::string file_prefix(const uint8_t* data, size_t size);

}

#endif
