/*
 * Moves link-and-descriptor records between memory and disk. Both writers end in one function that
 * packs a record into a local buffer and hands it to stdio in a single call. Reading goes either
 * sequentially through a stream or by index through a read-only mapping; each reader owns what it
 * opened and lets go of it on reopening or destruction.
 */
#include "morvane/descfile.h"

#include "morvane/le_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

// The mapped descriptors are used as floats in place, which is the file's
// little-endian layout only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptor_map needs a little-endian host");

bool write_descriptor_record(FILE* f, int32_t link, const float* descriptor)
{
    unsigned char rec[descriptor_record_size];
    store_le(rec, link);
    store_floats_le(rec + 4, descriptor, descriptor_floats);
    return std::fwrite(rec, 1, sizeof(rec), f) == sizeof(rec);
}

bool write_descriptor(FILE* f, const patch_tagger::compact_descriptor& d, int32_t link)
{
    if (d.total == 0) {
        std::printf("save_descriptors: total==0!\n");
        return false;
    }
    // The 16-bit-free layout is plain: norm_patch is passed as one contiguous run of
    // descriptor_floats floats.
    return write_descriptor_record(f, link, &d.norm_patch[0][0]);
}

descriptor_reader::~descriptor_reader()
{
    if (f)
        std::fclose(f);
}

bool descriptor_reader::open(const char* path)
{
    if (f)
        std::fclose(f);
    f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        return false;
    }
    return true;
}

bool descriptor_reader::next(int32_t& link, float* descriptor)
{
    unsigned char rec[descriptor_record_size];
    // A short read covers both the end of the file and a cut-off last record; link and descriptor
    // then keep their old values.
    if (!f || std::fread(rec, 1, sizeof(rec), f) != sizeof(rec))
        return false;
    link = load_le<int32_t>(rec);
    load_floats_le(descriptor, rec + 4, descriptor_floats);
    return true;
}

descriptor_map::~descriptor_map()
{
    release();
}

void descriptor_map::release()
{
    // The mapping and the file are tested separately because an empty file leaves fd open with
    // data null. Resetting all three members makes a repeated call harmless.
    if (data)
        munmap((void*)data, bytes);
    if (fd >= 0)
        close(fd);
    fd = -1;
    data = 0;
    bytes = 0;
}

bool descriptor_map::open(const char* path)
{
    release();
    fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        std::perror(path);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        std::perror(path);
        return false;
    }
    bytes = (size_t)st.st_size;
    if (bytes == 0)
        return true;  // nothing to map; a zero-length mapping is an error
    void* p = mmap(0, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        // size() divides bytes, so it must be 0 when there is no mapping behind it.
        bytes = 0;
        std::perror("mmap");
        return false;
    }
    data = (const unsigned char*)p;
    return true;
}

// There is no range check: i must be below size(). Record 2, for example, has its link at byte
// 2056.
int32_t descriptor_map::link(size_t i) const
{
    return load_le<int32_t>(data + i * descriptor_record_size);
}

const float* descriptor_map::descriptor(size_t i) const
{
    // Records are 1028 bytes from a page-aligned start, so the floats are aligned.
    return (const float*)(data + i * descriptor_record_size + 4);
}

}
