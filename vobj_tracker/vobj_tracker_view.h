#ifndef VOBJ_TRACKER_VOBJ_TRACKER_VIEW_H
#define VOBJ_TRACKER_VOBJ_TRACKER_VIEW_H

// The object tracker program's main widget: a zero-interval timer fetches a
// frame from the video source at every tick, hands its grey version to the
// object tracker's pipelined call, trims the track store, keeps timing
// statistics per number of keypoints and records the rendered widget when
// asked. It draws the frame with keypoints, tracks, matches and recognised
// objects, and its keys add, remove and learn objects.

#include "gldisplay/frame_recorder.h"
#include "gldisplay/glbox.h"
#include "gldisplay/ipltexture.h"
#include "gldisplay/keypoint_drawing.h"
#include "gldisplay/main_view_support.h"
#include "morvane/point2d.h"
#include "morvane/visual_database.h"
#include "morvane/vobj_tracker.h"
#include "vobj_tracker/track_strips.h"

#include <QElapsedTimer>

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QTimerEvent;
class QWidget;
class VideoSource;

class vobj_tracker_view : public GLBox {
    Q_OBJECT

public:
    enum display_bits {
        DISPLAY_COLOR = 0x01,
        DISPLAY_MATCHES = 0x02,
        DISPLAY_AUGMENT = 0x04,
        DISPLAY_TRACKS = 0x08,
        DISPLAY_DARKEN = 0x10,
        DISPLAY_KEYPOINTS = 0x20,
    };

    // Sized to the source's frames, which it owns; a null source leaves a
    // widget whose ticks do nothing.
    vobj_tracker_view(QWidget* parent, const char* name, VideoSource* source);
    ~vobj_tracker_view() override;

    // On the first tick: the database, the tracker, its tree and clusters.
    void createTracker();
    // One processing time for a frame of nb_keypoints keypoints.
    void update_fps_stat(float ms, unsigned nb_keypoints);
    // "FPS vs number of features:" and a line per bucket of 20 keypoints.
    void summary();

    bool selectKeypoint(QMouseEvent* event);
    void show_track(pyr_keypoint* kp);
    void add_current_frame_to_db(const char* name, int flags);

    void draw_matches(vobj_frame* frame);
    void draw_instances(vobj_frame* frame);
    void draw_keypoints(pyr_frame* frame);
    void draw_all_tracks(pyr_frame* frame);
    void homography_augment(visual_object* obj, float H[3][3]);
    GLuint get_texture_for_obj(visual_object* obj);
    void draw_entry_image(visual_object* obj);
    void draw_selected_track();
    void draw_icon(point2d* pos, const cv::Mat* patch, float w, float h, float max_x, int dx, int dy);
    void show_tracks();
    void saveCurrentFrame(const char* filename);

    // The newest frame of the track store, or null.
    vobj_frame* newest_frame() const;

    VideoSource* video_source;
    int timer_id;
    // Two switches, one recorder: the r key, and "-r" or Shift+m.
    bool key_record_frames;
    bool record_frames;
    bool learning;
    unsigned display_flags;
    int nb_levels;
    // Swapped, never copied: previous_image holds the frame the pipelined
    // call returns this tick.
    cv::Mat frame_image;
    cv::Mat previous_image;
    // Of the colour buffers: RGB for a source that says so (the IEEE 1394 camera).
    ChannelOrder frame_order;
    vobj_tracker* tracker;
    visual_database database;
    QElapsedTimer fps_clock;
    int frames_since_title;
    FrameRecorder recorder;     // "out/frame%04d.bmp"
    FrameRecorder screenshots;  // "shot%04d.png", the key s
    const char* tree_file;
    const char* clusters_file;
    const char* descriptor_file_name;
    const char* database_file;
    float threshold;
    IconPool icons;  // patch icons of the selected track
    IplTexture entry_texture;
    QElapsedTimer add_clock;  // invalid until an object is added
    tkeypoint* selected;
    fps_table fps_stats;
    QWidget* help_box;
    // The tracks of the last paint, kept for the next, and the frames given
    // to the tracker, which tell the strips whether they can go on.
    track_strips strips;
    uint64_t frames_given = 0;
    // The constructor's fetch took a frame of the stream, still to be processed.
    bool first_frame_held = false;
    // A track's point is left out when it lies closer than track_tolerance
    // window pixels to the next older point drawn, in the same pixel diamond,
    // and the line that replaces it spans at most track_age_step frames (see
    // track_strips); 0 or 1 draws every point.
    float track_tolerance = 0.5f;
    int track_age_step = 32;
    // glMultiDrawArrays, looked up in the widget's context on the first paint of tracks.
    QFunctionPointer multi_draw = nullptr;
    bool multi_draw_looked_up = false;

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintGL() override;
    void show_help();

private:
    // The end of the stream: the summary, and the window closes.
    void end_of_stream();
    // The grey image through the pipelined call (an empty one takes out the
    // frame held back), and the frame that came back shown, timed and recorded.
    void process_and_show(cv::Mat grey);
    // Where the tree comes from: the tree file, or the database.
    const char* tree_source() const;
};

#endif
