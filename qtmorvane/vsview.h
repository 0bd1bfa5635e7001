#ifndef QTMORVANE_VSVIEW_H
#define QTMORVANE_VSVIEW_H

// The demo viewer's main widget: at every tick of its timer the core
// (demo_viewer_core) takes a frame through the keypoint tracker, the query
// and the script. The widget is twice as wide as a frame: the live frame on
// the left, the stored image of the recognised object on the right, and
// over them keypoints, tracks or the pairs with the object, a selected track
// and the object's annotations; its keys add views and switch modes and
// recording through the core.

#include "appcore/demo_viewer_core.h"
#include "gldisplay/ipltexture.h"
#include "graphical_program/main_view.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QTimerEvent;
class QWidget;
class VideoSource;

class VSView : public main_view, public demo_viewer_core {
    Q_OBJECT

public:
    enum display_modes { DISPLAY_NORMAL = 0, DISPLAY_KEYPOINTS = 1, DISPLAY_TRACKS = 2, DISPLAY_ANNOTATIONS = 3 };

    // Twice as wide as the source's frames; owns the source. A null source
    // leaves a widget whose ticks do nothing.
    VSView(QWidget* parent, const char* name, VideoSource* source);
    ~VSView() override;

    // On the first tick: the core's tracker, database, tree and clusters, and the badge.
    void createTracker() override;

    void draw_entry_image();
    void draw_selected_track();
    void draw_keypoints(pyr_frame* f);
    void draw_all_tracks(pyr_frame* f);
    void draw_matches(pyr_frame* f);
    void drawAnnotations(float dx, float dy);
    // Asks for a text and stores it as an annotation of current at (x, y) of its image.
    void addAnnotation(float x, float y);

    void selectKeypoint(QMouseEvent* event);

    bool darken;
    IplTexture entry_texture;
    cv::Mat add_badge_image;
    IplTexture add_badge;
    int display_mode;

public slots:
    // One step of the core; none after the end of the run.
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // The live frame, the object's image and, by display mode, the overlays.
    void paintGL() override;
    void show_help() override;

protected:
    // The end of the stream or the key q: the summary once, and the window closes.
    void finish() override;
    // A left click on the frame selects the keypoint nearest to it, on the
    // object's image it annotates the object.
    void clicked(QMouseEvent* event) override { selectKeypoint(event); }

private:
    // Frame 0's level-0 width: where the object image begins.
    float object_image_x() const;

    bool finished;
    std::vector<uint32_t> track_words;  // scratch of draw_all_tracks
};

#endif
