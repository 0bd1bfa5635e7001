// Appending descriptor records after any prefix of a real descriptor file,
// as the crawler and the demo viewer append: a file that ends in a cut record
// is refused, naming where its last whole record ends, and left as it was;
// otherwise the records read back are the earlier ones, then the new ones.

#include "morvane/descfile.h"
#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/fuzz/memory_file.h"
#include "morvane/handles.h"
#include "morvane/record_append.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using morvane::descriptor_floats;
using morvane::descriptor_record_size;

std::string file_bytes(int fd)
{
    struct stat st;
    FUZZ_CHECK(fstat(fd, &st) == 0);
    std::string bytes(size_t(st.st_size), '\0');
    FUZZ_CHECK(pread(fd, &bytes[0], bytes.size(), 0) == ssize_t(bytes.size()));
    return bytes;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string before = morvane_fuzz::file_prefix(data, size);
    morvane_fuzz::memory_file file(reinterpret_cast<const uint8_t*>(before.data()), before.size());
    if (file.fd < 0)
        return 0;
    morvane::file_ptr f(std::fopen(file.path.c_str(), "ab"));
    FUZZ_CHECK(f);
    const long long whole = (long long)(before.size() - before.size() % descriptor_record_size);
    FUZZ_CHECK(morvane::whole_records_end(f.get(), file.path.c_str(), morvane::record_kind::descriptors) == whole);
    const std::string why = morvane::append_refusal(f.get(), file.path.c_str(), morvane::record_kind::descriptors);
    if (whole != (long long)before.size()) {
        FUZZ_CHECK(why == "ends in a cut record: the last whole record ends at byte " + std::to_string(whole) +
                              " of " + std::to_string(before.size()));
        return 0;
    }
    FUZZ_CHECK(why.empty());

    // Two records: a track's start and the point before it.
    std::vector<float> d(descriptor_floats);
    for (int i = 0; i < descriptor_floats; ++i)
        d[i] = float(i) / 256.0f;
    FUZZ_CHECK(morvane::write_descriptor_record(f.get(), -1, d.data()));
    d[0] = 2.5f;
    FUZZ_CHECK(morvane::write_descriptor_record(f.get(), int32_t(before.size()), d.data()));
    FUZZ_CHECK(morvane::close_file(f));

    const std::string after = file_bytes(file.fd);
    FUZZ_CHECK(after.size() == before.size() + 2 * descriptor_record_size);
    FUZZ_CHECK(after.compare(0, before.size(), before) == 0);
    morvane::descriptor_reader reader;
    FUZZ_CHECK(reader.open(file.path.c_str()));
    int32_t link;
    std::vector<float> back(descriptor_floats);
    const size_t earlier = before.size() / descriptor_record_size;
    for (size_t i = 0; i < earlier; ++i)
        FUZZ_CHECK(reader.next(link, back.data()));
    FUZZ_CHECK(reader.next(link, back.data()) && link == -1 && back[0] == 0.0f && back[255] == 255.0f / 256.0f);
    FUZZ_CHECK(reader.next(link, back.data()) && link == int32_t(before.size()) && back == d);
    FUZZ_CHECK(!reader.next(link, back.data()));
    return 0;
}
