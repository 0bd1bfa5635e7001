#ifndef APPCORE_DEMO_VIEWER_CORE_H
#define APPCORE_DEMO_VIEWER_CORE_H

// The demo viewer program without its window. Each step fetches a frame
// and hands its grey version to the keypoint tracker; an incremental query
// over the cluster ids of the tracked keypoints finds the best object of the
// database, whose correspondences with the frame decide whether it is
// recognised. Each processed frame prints one line, is scored against the
// ground truth a script sets, and runs the script's instructions; views are
// added automatically when asked, and tracks or descriptors are recorded.

#include "appcore/viewer_core.h"
#include "morvane/handles.h"
#include "morvane/incremental_query.h"
#include "morvane/visual_object.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class demo_viewer_core : public viewer_core {
public:
    struct script_instruction {
        enum kind { ECHO = 0, ADD = 1, ADD_H = 2, ADD_F = 3, CHECK = 4 };
        int type;
        std::string text;
    };

    explicit demo_viewer_core(VideoSource* source);
    ~demo_viewer_core() override;

    // The tracker, the database, the tree and clusters, then "Press F1 for help."
    void createTracker() override;
    // The timing table, an empty line and the scoring lines.
    void summary() override;

    // Scripts: instructions by frame number, appended from a file; false when
    // it cannot be opened.
    bool load_script(const char* path);
    // Scores the current result against the ground truth, then runs the
    // instructions of frame k the first time k is reached.
    void script_exec(int k);

    // Recording into the descriptor file (records of a 32-bit link and 256 floats).
    bool write_descriptor(pyr_keypoint* k, long link);
    void save_descriptors(pyr_frame* f);
    void save_tracks();

    // The current object dropped and the query started again from frame 0 (the key c).
    void forget_current();

    // Analyses the program does not call.
    void cmp_affinity();
    void print_affinity();
    void segment_scene();

    kpt_tracker* tracker;
    incremental_query* query;
    std::vector<visual_object::correspondence> correspondences;
    bool record_tracks;
    bool record_descriptors;
    bool auto_index;
    bool pipelined;
    visual_object* current;
    int frames_without_object;
    std::map<int, std::list<script_instruction>> script;
    int successful, wrong, false_pos, false_neg, true_neg;
    std::string ground_truth;
    morvane::file_ptr descriptor_file;

protected:
    kpt_tracker* keypoint_tracker() const override { return tracker; }
    void fetch_and_process(int id_before, frame_step& s) override;
    // Automatic indexing adds only a view with enough long tracks.
    bool may_add(pyr_frame* f0) override;
    // The query starts again from the view just added.
    void after_add(pyr_frame* f0) override;

private:
    // The grey image through the tracker (pipelined, an empty one takes out
    // the frame held back) and the frame that came back recognised, scripted,
    // recorded and timed; id is the source's frame number of the step,
    // new_frame false for a stopped source's frame again, which is processed
    // and drawn but neither scored nor scripted.
    void process(cv::Mat grey, int id, bool new_frame, frame_step& s);
    // The recognition of one processed frame: query and best object, and
    // its line with the frame number id when the frame is new.
    void recognise(pyr_frame* f, int id, bool new_frame);
    // The time since the video clock started, in ms.
    long long clock_ms() const;
    // The time since the video clock started, less the time the source stood stopped, in ms.
    long long video_ms() const;
    // The descriptor file open for appending; false (said once) when it cannot be.
    bool open_descriptor_file();
    // Ends a step's records: false, with the file cut back to the records
    // before them and the recording stopped, when they did not all land.
    bool finish_records();
    void stop_recording(const char* why);

    // Started when the source reports frame 1 (or at the first fetch of one that never does).
    std::chrono::steady_clock::time_point video_clock;
    bool video_clock_started;
    int last_scripted_frame;        // instructions run once per frame number
    bool held_frame_new;            // the frame the pipelined call holds back came from a playing source
    long long stopped_ms;           // time of the video clock while the source stood stopped
    long long last_tick_ms;         // the video clock at the step before
    bool descriptor_open_reported;  // a failed open is said once
    long long records_start;        // file size before this step's records
    long long records_end;          // where the next record goes
    std::string records_problem;    // why this step's records failed, "" while they land
    int scene_change_count;
};

#endif
