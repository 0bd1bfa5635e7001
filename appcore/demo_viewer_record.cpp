// Recording of the demo viewer into the descriptor file: the descriptors of
// every keypoint of a frame, each a track of its own (link -1), or of every
// track of at least 4 keypoints once it has ended, newest keypoint first, each
// record after the first linked to the offset of the record before it.
//
// A step's records land whole or not at all: when a write fails, the file is
// cut back to where the step began, so that no half record shifts every later
// one, and the recording stops. A file that already ends in a cut record is
// not appended to: the recording stops at once.
#include "appcore/demo_viewer_core.h"

#include "morvane/descfile.h"
#include "morvane/record_append.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

bool demo_viewer_core::open_descriptor_file()
{
    if (descriptor_file)
        return true;
    descriptor_file.reset(std::fopen(descriptor_file_name, "ab"));
    struct stat st;
    if (!descriptor_file || fstat(fileno(descriptor_file.get()), &st) != 0) {
        if (!descriptor_open_reported)
            std::cerr << descriptor_file_name << ": can't open for appending: " << std::strerror(errno) << std::endl;
        descriptor_open_reported = true;
        descriptor_file.reset();
        return false;
    }
    descriptor_open_reported = false;
    // Records after a cut one would all be read shifted: the file stays as it is.
    const std::string why =
        morvane::append_refusal(descriptor_file.get(), descriptor_file_name, morvane::record_kind::descriptors);
    if (!why.empty()) {
        descriptor_file.reset();
        stop_recording(why.c_str());
        return false;
    }
    records_end = (long long)st.st_size;
    return true;
}

bool demo_viewer_core::write_descriptor(pyr_keypoint* k, long link)
{
    if (!descriptor_file || !records_problem.empty())
        return false;
    if (!morvane::write_descriptor(descriptor_file.get(), k->descriptor, int32_t(link))) {
        // An invalid descriptor is left out (and said so); a write that fails ends the step's records.
        if (k->descriptor.total != 0)
            records_problem = std::strerror(errno);
        return false;
    }
    records_end += (long long)morvane::descriptor_record_size;
    return true;
}

void demo_viewer_core::stop_recording(const char* why)
{
    std::cerr << descriptor_file_name << ": " << why << "; recording stopped" << std::endl;
    record_tracks = false;
    record_descriptors = false;
}

bool demo_viewer_core::finish_records()
{
    FILE* f = descriptor_file.get();
    if (records_problem.empty() && (std::fflush(f) != 0 || std::ferror(f)))
        records_problem = std::strerror(errno);
    if (records_problem.empty())
        return true;
    // Nothing still buffered may reach the file after the cut.
    __fpurge(f);
    if (ftruncate(fileno(f), off_t(records_start)) != 0)
        std::cerr << descriptor_file_name << ": can't remove the partial records: " << std::strerror(errno)
                  << std::endl;
    descriptor_file.reset();
    stop_recording(records_problem.c_str());
    records_problem.clear();
    return false;
}

void demo_viewer_core::save_descriptors(pyr_frame* f)
{
    if (!f || !open_descriptor_file())
        return;
    records_start = records_end;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
        write_descriptor(static_cast<pyr_keypoint*>(it.elem()), -1);
    finish_records();
}

void demo_viewer_core::save_tracks()
{
    if (!open_descriptor_file())
        return;
    tframe* ended = tracker->get_nth_frame(2);
    if (!ended)
        return;
    records_start = records_end;
    for (bucket2d<tkeypoint>::iterator it = ended->points.begin(); !it.end(); ++it) {
        tkeypoint* last = it.elem();
        if (last->matches.next || !last->track_is_longer(4))
            continue;
        long link = -1;
        for (tkeypoint* k = last; k; k = k->matches.prev) {
            const long long p = records_end;
            if (write_descriptor(static_cast<pyr_keypoint*>(k), link)) {
                if (p > INT32_MAX && k->matches.prev) {
                    // The next record could not point back here.
                    records_problem = "past 2 GiB, a track's links no longer fit in 32 bits";
                    break;
                }
                link = long(p);
            }
        }
        if (!records_problem.empty())
            break;
    }
    finish_records();
}
