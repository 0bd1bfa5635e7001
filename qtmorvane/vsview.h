#ifndef QTMORVANE_VSVIEW_H
#define QTMORVANE_VSVIEW_H

// The demo viewer's main widget. A zero-interval timer fetches a frame at
// every tick and hands its grey version to the keypoint tracker; an
// incremental query over the cluster ids of the tracked keypoints finds the
// best object of the database, whose correspondences with the frame decide
// whether it is recognised. Each processed frame prints one line, is scored
// against the ground truth a script sets, and runs the script's instructions;
// tracks, descriptors and frames are recorded when asked. The widget is
// twice as wide as a frame: the live frame on the left, the stored image of
// the recognised object on the right.

#include "gldisplay/frame_recorder.h"
#include "gldisplay/glbox.h"
#include "gldisplay/ipltexture.h"
#include "gldisplay/keypoint_drawing.h"
#include "gldisplay/main_view_support.h"
#include "morvane/handles.h"
#include "morvane/incremental_query.h"
#include "morvane/kpttracker.h"
#include "morvane/visual_database.h"

#include <QElapsedTimer>

#include <opencv2/core.hpp>

#include <climits>
#include <list>
#include <map>
#include <string>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QTimerEvent;
class QWidget;
class VideoSource;

class VSView : public GLBox {
    Q_OBJECT

public:
    struct script_instruction {
        enum kind { ECHO = 0, ADD = 1, ADD_H = 2, ADD_F = 3, CHECK = 4 };
        int type;
        std::string text;
    };

    enum display_modes { DISPLAY_NORMAL = 0, DISPLAY_KEYPOINTS = 1, DISPLAY_TRACKS = 2, DISPLAY_ANNOTATIONS = 3 };

    // Twice as wide as the source's frames; owns the source. A null source
    // leaves a widget whose ticks do nothing.
    VSView(QWidget* parent, const char* name, VideoSource* source);
    ~VSView() override;

    // On the first tick: the tracker, the database, the tree and clusters.
    void createTracker();
    // The timing table, an empty line and the scoring lines.
    void summary();
    // One processing time for a frame of nb_keypoints keypoints.
    void update_fps_stat(float ms, unsigned nb_keypoints);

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

    void draw_entry_image();
    void draw_selected_track();
    void draw_keypoints(pyr_frame* f);
    void draw_all_tracks(pyr_frame* f);
    void draw_matches(pyr_frame* f);
    void drawAnnotations(float dx, float dy);
    void draw_icon(point2d* pos, const cv::Mat* array, float w, float h, float max_x, int dx, int dy);
    // Asks for a text and stores it as an annotation of current at (x, y) of its image.
    void addAnnotation(float x, float y);

    void selectKeypoint(QMouseEvent* event);
    void show_track(pyr_keypoint* kp);
    // Frame 0 as a new object. NOT_TRIED: no frame, or automatic indexing
    // found too few long tracks in it (nothing printed); NOT_ADDED: the
    // object could not be stored (said why).
    enum add_result { NOT_TRIED, NOT_ADDED, ADDED };
    add_result add_current_frame_to_db(const char* name, int check_type);

    // Analyses the program does not call.
    void cmp_affinity();
    void print_affinity();
    void show_tracks();
    void segment_scene();
    void saveCurrentFrame(const char* filename);

    // The newest frame of the track store, or null.
    pyr_frame* newest_frame() const;

    VideoSource* video_source;
    int timer_id;
    bool record_tracks;
    bool record_descriptors;
    bool record_frames;
    bool auto_index;
    bool darken;
    int nb_levels;
    cv::Mat frame_image;
    ChannelOrder frame_order;
    kpt_tracker* tracker;
    visual_database database;
    incremental_query* query;
    std::vector<visual_object::correspondence> correspondences;
    QElapsedTimer fps_clock;
    int frames_since_title;
    FrameRecorder recorder;     // "out/frame%04d.bmp"
    FrameRecorder screenshots;  // "shot%04d.png", the key s
    morvane::file_ptr descriptor_file;
    const char* tree_file;
    const char* clusters_file;
    const char* descriptor_file_name;
    const char* database_file;
    float threshold;
    IconPool icons;  // patch icons of the selected track and of matches
    IplTexture entry_texture;
    cv::Mat add_badge_image;
    IplTexture add_badge;
    QElapsedTimer add_clock;  // invalid until an object is added
    visual_object* current;
    int frames_without_object;
    tkeypoint* selected;
    int display_mode;
    std::map<int, std::list<script_instruction>> script;
    int successful, wrong, false_pos, false_neg, true_neg;
    QElapsedTimer video_clock;
    std::string ground_truth;
    fps_table fps_stats;
    QWidget* help_box;
    bool pipelined;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintGL() override;
    void show_help();

private:
    // The end of the stream or the key q: the summary once, and the window closes.
    void finish();
    // The grey image through the tracker (pipelined, an empty one takes out
    // the frame held back) and the frame that came back recognised, scripted,
    // shown, timed and recorded; id is the source's frame number of the tick,
    // new_frame false for a stopped source's frame again, which is processed
    // and drawn but neither scored nor scripted.
    void process_and_show(cv::Mat grey, int id, bool new_frame);
    // The recognition of one processed frame: query and best object, and
    // its line with the frame number id when the frame is new.
    void recognise(pyr_frame* f, int id, bool new_frame);
    // The time since the video clock started, less the time the source stood stopped.
    qint64 video_ms() const;
    // The descriptor file open for appending; false (said once) when it cannot be.
    bool open_descriptor_file();
    // Ends a tick's records: false, with the file cut back to the records
    // before them and the recording stopped, when they did not all land.
    bool finish_records();
    void stop_recording(const char* why);
    // Frame 0's level-0 width: where the object image begins.
    float object_image_x() const;

    bool finished;
    // The constructor's fetch took a frame of the stream, still to be processed.
    bool first_frame_held = false;
    int last_scripted_frame;        // instructions run once per frame number
    bool held_frame_new;            // the frame the pipelined call holds back came from a playing source
    qint64 stopped_ms;              // time of the video clock while the source stood stopped
    qint64 last_tick_ms;            // the video clock at the tick before
    bool descriptor_open_reported;  // a failed open is said once
    long long records_start;        // file size before this tick's records
    long long records_end;          // where the next record goes
    std::string records_problem;    // why this tick's records failed, "" while they land
    int scene_change_count;
    std::vector<uint32_t> track_words;  // scratch of draw_all_tracks
};

#endif
