#ifndef VOBJ_TRACKER_TESTING_OBJTRACKER_PROGRAM_H
#define VOBJ_TRACKER_TESTING_OBJTRACKER_PROGRAM_H

// The object tracker program run as a process in a scratch folder, with keys
// sent to its window; and the files it reads there.

#include "gldisplay/testing/gl_support.h"
#include "gldisplay/testing/window_program.h"
#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"
#include "videosource/testing/video_files.h"

#include <filesystem>
#include <string>
#include <vector>

namespace morvane_test {

// The badge and the textures the build made, copied into the program's folder.
void install_assets(const TempDir& dir);

// objtracker started in dir with the words given; killed at the end when still running.
class ObjtrackerProgram : public WindowProgram {
public:
    ObjtrackerProgram(const TempDir& dir, std::vector<std::string> args,
                      const std::vector<std::string>& environment = {});

    // Running with frames in its track store: the tracker is made (first tick)
    // and the title shows a frame rate, which a later tick sets.
    bool wait_running() const;
};

}

#endif
