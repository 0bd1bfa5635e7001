// Painting of the demo viewer's main widget: the live frame on the left, the
// stored image of the recognised object to its right, and over them, by
// display mode, keypoints, tracks or the correspondences between frame and
// object, a selected track with its patch icons, the object's annotations,
// and a badge for a moment after an object was added.
#include "qtmorvane/vsview.h"

#include "morvane/timer.h"

#include <QFont>
#include <QFontMetrics>
#include <QInputDialog>
#include <QString>

#include <algorithm>

// The width comes from the newest frame's pyramid; until a frame has one, frame_image's width
// stands in.
float VSView::object_image_x() const
{
    pyr_frame* f0 = newest_frame();
    if (f0 && f0->pyr)
        return float(f0->pyr->images[0].cols);
    return float(frame_image.cols);
}

void VSView::paintGL()
{
    begin_paint(darken);
    GLBox::paintGL();

    pyr_frame* f0 = newest_frame();
    if (!f0) {
        // This return skips end_paint, so the timer task left open by begin_paint is popped here
        // to keep pushes and pops balanced.
        TaskTimer::popTask();
        return;
    }
    begin_overlays();

    draw_entry_image();
    switch (display_mode) {
    case DISPLAY_KEYPOINTS: draw_keypoints(f0); break;
    case DISPLAY_TRACKS: draw_all_tracks(f0); break;
    case DISPLAY_ANNOTATIONS: break;
    // DISPLAY_NORMAL and any unlisted value land here. Pairs with the object win over plain
    // keypoints, a selection without such pairs hides the keypoints, and the selected track goes
    // on last, over the pairs.
    default:
        if (current && current->get_total() != 0)
            draw_matches(f0);
        else if (!selected)
            draw_keypoints(f0);
        if (selected)
            draw_selected_track();
        break;
    }
    drawAnnotations(object_image_x(), 0);

    if (add_badge.getIm() && add_badge_due()) {
        // OpenGL keeps the last colour set by the overlays, and a texture is by default multiplied
        // by it, so white is needed for the badge's own colours.
        glColor4f(1, 1, 1, 1);
        add_badge.drawQuad(10, 10, 256, 64);
    }
    end_paint();
}

void VSView::draw_entry_image()
{
    if (!current)
        return;
    const cv::Mat* im = database.get_image(current->img_id);
    entry_texture.setImage(im);
    // The live image gives only the offset; the extent is the stored image's own size, so an
    // object stored at another size keeps its proportions.
    if (im && !im->empty() && getImage())
        entry_texture.drawQuad(float(getImage()->cols), 0, float(im->cols), float(im->rows));
}

void VSView::draw_keypoints(pyr_frame* f)
{
    draw_frame_keypoints(f, true);
}

void VSView::draw_all_tracks(pyr_frame* f)
{
    glColor4f(0, 1, 0, 1);
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        if (!it.elem()->track_is_longer(2))
            continue;
        // Stable: one visual word for (nearly) the whole track.
        int n = 0;
        std::vector<uint32_t>& words = track_words;
        words.clear();
        for (tkeypoint* k = it.elem(); k; k = k->matches.prev, ++n)
            words.push_back(static_cast<pyr_keypoint*>(k)->id);
        // std::unique drops only equal neighbours, hence the sort. Ten points of one word give 1 /
        // 10, which is not below 0.1, so the track is red; eleven give about 0.091 and it is
        // green. No shorter track can be green.
        std::sort(words.begin(), words.end());
        const float distinct = float(std::unique(words.begin(), words.end()) - words.begin());
        const float stable = distinct / float(n) < 0.1f ? 1.0f : 0.0f;
        glBegin(GL_LINE_STRIP);
        int i = 0;
        for (tkeypoint* k = it.elem(); k; k = k->matches.prev, ++i) {
            // The walk runs from the newest point back, so a track fades with age: 128 steps back
            // alpha is 0.5, and from 256 on it is zero or less, which draws nothing visible.
            const float a = 1.0f - float(i) / 256.0f;
            if (k->matches.prev)
                glColor4f(1 - stable, stable, 0, a);
            else
                glColor4f(0, 1, 0, a);
            glVertex2f(k->u, k->v);
        }
        glEnd();
    }
}

void VSView::draw_matches(pyr_frame*)
{
    if (!current || current->get_total() == 0)
        return;
    const cv::Mat* shown = getImage();
    const float shown_w = shown ? float(shown->cols) : 640, shown_h = shown ? float(shown->rows) : 480;
    const cv::Mat* object_image = database.get_image(current->img_id);
    const float object_w = object_image && !object_image->empty() ? float(object_image->cols) : shown_w;
    point2d pos(0, shown_h);
    for (const visual_object::correspondence& c : correspondences) {
        const bool drawn = !selected || c.frame_kpt == selected;
        if (drawn)
            draw_keypoint(c.frame_kpt, true);
        // Object keypoints are in their own image's coordinates, and the shift puts them on the
        // right half. It is undone for each pair because the next frame_kpt must be drawn
        // unshifted.
        glPushMatrix();
        glTranslatef(shown_w, 0, 0);
        if (drawn)
            draw_keypoint(c.obj_kpt, true);
        if (c.frame_kpt == selected) {
            if (c.obj_kpt->node) {
                // This Mat is a view of the node's 256 floats, not a copy. A keypoint without a
                // node has no mean to show, only its own patch.
                const cv::Mat mean(16, 16, CV_32FC1, c.obj_kpt->node->mean.mean);
                point2d below(pos.u, pos.v + 16);
                draw_icon(&below, &mean, 16, 16, object_w, 0, 16);
            }
            const cv::Mat norm_patch = c.obj_kpt->descriptor.norm_patch_mat();
            draw_icon(&pos, &norm_patch, 16, 16, object_w, 0, 16);
        }
        glPopMatrix();
    }
}

void VSView::draw_selected_track()
{
    draw_selection(true);
}

void VSView::drawAnnotations(float dx, float dy)
{
    if (!current)
        return;
    QFont font;
    font.setPointSize(12);
    const QFontMetrics metrics(font);
    const int m = metrics.xHeight() / 2;
    int W = 0, n = 0;
    for (auto a = current->annotation_begin(); a != current->annotation_end(); ++a, ++n)
        W = std::max(W, metrics.boundingRect(QString::fromUtf8(a->descr.c_str())).width());
    // With no annotation n and W are 0, and a box about 2 * m wide is still drawn.
    const int H = metrics.height() + metrics.lineSpacing() * (n - 1);
    const int x0 = width() - W - 3 * m, y0 = 3 * m;

    float u0, v0, u1, v1;
    // The layout is in widget pixels, but the vertices are in image coordinates; converting the
    // corners keeps the box at the top right under zoom and pan.
    screenToImageCoord(x0 - m, y0 - m, &u0, &v0);
    screenToImageCoord(x0 + W + m, y0 + H + m, &u1, &v1);
    glEnable(GL_BLEND);
    glColor4f(0, 0, 0, 0.5f);
    glBegin(GL_QUADS);
    glVertex2f(u0, v0);
    glVertex2f(u1, v0);
    glVertex2f(u1, v1);
    glVertex2f(u0, v1);
    glEnd();

    glEnable(GL_LINE_SMOOTH);
    int i = 0;
    for (auto a = current->annotation_begin(); a != current->annotation_end(); ++a, ++i) {
        glColor4f(1, 1, 1, 1);
        // renderText takes window coordinates with y at the baseline, so the ascent is added; the
        // pointer line then starts half an x-height above it.
        const int y = y0 + i * metrics.lineSpacing() + metrics.ascent();
        renderText(x0, y, QString::fromUtf8(a->descr.c_str()), font);
        float u, v;
        screenToImageCoord(x0, y - m, &u, &v);
        glBegin(GL_LINES);
        glVertex2f(u, v);
        glVertex2f(a->x + dx, a->y + dy);
        glEnd();
    }
}

void VSView::addAnnotation(float x, float y)
{
    if (!current)
        return;
    // The dialog runs its own event loop, in which a live timer would go on ticking and could
    // change current before the text is stored. A timer that was already stopped stays stopped
    // afterwards.
    const bool running = timer_id != 0;
    if (running) {
        killTimer(timer_id);
        timer_id = 0;
    }
    bool ok = false;
    const QString text = QInputDialog::getText(this, "Annotation", "Message:", QLineEdit::Normal, QString(), &ok);
    if (ok && !text.isEmpty())
        current->add_annotation(x, y, 0, text.toUtf8().toStdString());
    if (running)
        timer_id = startTimer(0);
}
