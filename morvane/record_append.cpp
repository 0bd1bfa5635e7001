#include "morvane/record_append.h"

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"

#include <sys/stat.h>

namespace morvane {

long long whole_records_end(FILE* f, const char* path, record_kind kind)
{
    struct stat st;
    // A pipe or a device is read as a stream: nothing to tell.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const long long size = (long long)st.st_size;
    if (kind == record_kind::descriptors)
        return whole_descriptor_records_end(size);
    // An appender's stream cannot be read: the same file opened again.
    file_ptr in(std::fopen(path, "rb"));
    struct stat again;
    if (!in || fstat(fileno(in.get()), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev)
        return -1;
    return id_cluster_collection::whole_clusters_end(fileno(in.get()), size);
}

std::string append_refusal(FILE* f, const char* path, record_kind kind)
{
    const long long end = whole_records_end(f, path, kind);
    struct stat st;
    if (end < 0 || fstat(fileno(f), &st) != 0 || end == (long long)st.st_size)
        return std::string();
    return "ends in a cut record: the last whole record ends at byte " + std::to_string(end) + " of " +
           std::to_string((long long)st.st_size);
}

}
