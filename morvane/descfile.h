#ifndef MORVANE_DESCFILE_H
#define MORVANE_DESCFILE_H

// The descriptor file, written by the crawler and the demo viewer and read
// by the cluster builder and the tree builder: records of a signed 32-bit
// link and a descriptor of 256 float32, little-endian, no header. A negative
// link opens a new track; 0 or more continues the track of the record before.
// A trailing incomplete record is ignored.

#include "morvane/patchtagger.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace morvane {

const int descriptor_floats = 256;
const size_t descriptor_record_size = 4 + 4 * descriptor_floats;

// Where the last whole record of a file of size bytes ends.
inline long long whole_descriptor_records_end(long long size)
{
    return size - size % (long long)descriptor_record_size;
}

// Appends one record at the file position; false when it did not land whole.
bool write_descriptor_record(FILE* f, int32_t link, const float* descriptor);

// What every writer does with a keypoint's descriptor: an invalid one (total
// 0) prints "save_descriptors: total==0!" and is skipped. True when the
// record was written whole.
bool write_descriptor(FILE* f, const patch_tagger::compact_descriptor& d, int32_t link);

// Reads the complete records of a file one after another.
class descriptor_reader {
public:
    descriptor_reader() : f(0) {}
    ~descriptor_reader();
    descriptor_reader(const descriptor_reader&) = delete;
    descriptor_reader& operator=(const descriptor_reader&) = delete;

    // perror(path) and false when the file cannot be opened.
    bool open(const char* path);
    // The next complete record; false at the end of the file.
    bool next(int32_t& link, float* descriptor);

private:
    FILE* f;
};

// The whole file mapped read-only, its descriptors used in place (the tree
// builder's input, which can be millions of records).
class descriptor_map {
public:
    descriptor_map() : fd(-1), data(0), bytes(0) {}
    ~descriptor_map();
    descriptor_map(const descriptor_map&) = delete;
    descriptor_map& operator=(const descriptor_map&) = delete;

    // perror(path) when it cannot be opened or measured, perror("mmap")
    // when it cannot be mapped; then false.
    bool open(const char* path);
    // Number of complete records.
    size_t size() const { return bytes / descriptor_record_size; }
    int32_t link(size_t i) const;
    // Record i's 256 floats, inside the mapping.
    const float* descriptor(size_t i) const;

private:
    void release();

    int fd;
    const unsigned char* data;
    size_t bytes;
};

}

#endif
