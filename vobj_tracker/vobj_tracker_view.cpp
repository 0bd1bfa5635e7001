/*
 * Builds the tracking widget on a video source and advances the tracker from its timer ticks.
 */
#include "vobj_tracker/vobj_tracker_view.h"

#include <QTimerEvent>

vobj_tracker_view::vobj_tracker_view(QWidget* parent, const char* name, VideoSource* source)
    : main_view(parent, name), object_tracker_core(source), display_flags(DISPLAY_COLOR | DISPLAY_AUGMENT),
      entry_texture(nullptr, true, true)
{
    show_core(*this, frame_image.cols);
}

vobj_tracker_view::~vobj_tracker_view()
{
    // GL calls act on the current context, so it is set before the texture is replaced.
    makeCurrent();
    entry_texture = IplTexture(nullptr, true, true);
}

void vobj_tracker_view::timerEvent(QTimerEvent*)
{
    if (frame_image.empty())
        return;
    createTracker();
    tick("Vorade Vedura Dadezoz, Tarvik Ondel, %3.1f fps");
}
