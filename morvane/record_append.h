#ifndef MORVANE_RECORD_APPEND_H
#define MORVANE_RECORD_APPEND_H

// Appending to a file that its readers read in whole records (descriptor
// file, cluster file): after a cut record every record appended would be read
// shifted, so the appenders (the crawler, the demo viewer's recording) refuse
// a file that does not end in a whole record, and say where its last whole
// record ends.

#include <cstdio>
#include <string>

namespace morvane {

enum class record_kind { descriptors, clusters };

// Where the last whole record of the open file f ends: its size when it
// ends in one or is empty; -1 when that cannot be told (no regular file, or
// a cluster file whose end cannot be read). path names f, for reading a
// cluster file opened only for appending.
long long whole_records_end(FILE* f, const char* path, record_kind kind);

// Why nothing may be appended to f: "" when records may be, otherwise
// "ends in a cut record: the last whole record ends at byte M of N".
std::string append_refusal(FILE* f, const char* path, record_kind kind);

}

#endif
