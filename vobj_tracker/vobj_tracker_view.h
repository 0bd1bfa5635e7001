#ifndef VOBJ_TRACKER_VOBJ_TRACKER_VIEW_H
#define VOBJ_TRACKER_VOBJ_TRACKER_VIEW_H

// The object tracker program's main widget: at every tick of its timer the
// core (object_tracker_core) takes a frame through the object tracker; the
// widget draws the frame with keypoints, tracks, matches and recognised
// objects, and its keys add, remove and learn objects through the core.

#include "appcore/object_tracker_core.h"
#include "gldisplay/ipltexture.h"
#include "graphical_program/main_view.h"
#include "vobj_tracker/track_strips.h"

#include <cstdint>

class QKeyEvent;
class QMouseEvent;
class QTimerEvent;
class QWidget;
class VideoSource;

class vobj_tracker_view : public main_view, public object_tracker_core {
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

    bool selectKeypoint(QMouseEvent* event);

    void draw_matches(vobj_frame* frame);
    void draw_instances(vobj_frame* frame);
    void draw_keypoints(pyr_frame* frame);
    void draw_all_tracks(pyr_frame* frame);
    void homography_augment(visual_object* obj, float H[3][3]);
    GLuint get_texture_for_obj(visual_object* obj);
    void draw_entry_image(visual_object* obj);
    void draw_selected_track();

    unsigned display_flags;
    IplTexture entry_texture;
    // The tracks of the last paint, kept for the next, and the frames given
    // to the tracker, which tell the strips whether they can go on.
    track_strips strips;
    // A track's point is left out when it lies closer than track_tolerance
    // window pixels to the next older point drawn, in the same pixel diamond,
    // and the line that replaces it spans at most track_age_step frames (see
    // track_strips); 0 or 1 draws every point.
    float track_tolerance = 0.5f;
    int track_age_step = 32;
    // glMultiDrawArrays, looked up in the widget's context on the first paint of tracks.
    QFunctionPointer multi_draw = nullptr;
    bool multi_draw_looked_up = false;

protected:
    // A left click selects the keypoint nearest to it.
    void clicked(QMouseEvent* event) override { selectKeypoint(event); }

protected slots:
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintGL() override;
    void show_help() override;
};

#endif
