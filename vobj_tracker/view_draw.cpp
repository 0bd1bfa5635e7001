// Painting of the object tracker's main widget: the frame, the badge after an
// object was added, and the overlays of the newest frame of the track store.
#include "vobj_tracker/vobj_tracker_view.h"

#include "morvane/timer.h"

#include <QDir>
#include <QStringList>

#include <cmath>
#include <iostream>

namespace {

// Model points (x, y) are drawn at H applied to them; OpenGL divides.
void setupHomography(const float H[3][3])
{
    // A z row and column from the identity widen H to 4x4, and H's third row becomes the w row. A
    // vertex (x, y) comes out as (h00 x + h01 y + h02, h10 x + h11 y + h12, 0, h20 x + h21 y +
    // h22), and the divide by w gives the perspective.
    const GLfloat m[16] = {
        // column-major: rows (h00 h01 0 h02), (h10 h11 0 h12), (0 0 1 0), (h20 h21 0 h22)
        H[0][0], H[1][0], 0, H[2][0], H[0][1], H[1][1], 0, H[2][1],
        0,       0,       1, 0,       H[0][2], H[1][2], 0, H[2][2],
    };
    // Multiplies onto whichever matrix stack is current, so the caller selects GL_MODELVIEW and
    // pushes it first.
    glMultMatrixf(m);
}

}

void vobj_tracker_view::paintGL()
{
    begin_paint((display_flags & DISPLAY_DARKEN) != 0);
    if (display_flags & DISPLAY_COLOR)
        setImage(&previous_image, colour_order());
    GLBox::paintGL();

    if (!tracker) {
        TaskTimer::popTask();
        return;
    }

    if (add_badge_due()) {
        const GLuint badge = bindTexture(QString("add_frame.dds"));
        if (badge != 0) {
            glColor4f(1, 1, 1, 1);
            glEnable(GL_BLEND);
            glEnable(GL_TEXTURE_2D);
            glBindTexture(GL_TEXTURE_2D, badge);
            glBegin(GL_QUADS);
            glTexCoord2f(0, 0);
            glVertex2f(10, 10);
            glTexCoord2f(1, 0);
            glVertex2f(256, 10);
            glTexCoord2f(1, 1);
            glVertex2f(256, 64);
            glTexCoord2f(0, 1);
            glVertex2f(10, 64);
            glEnd();
            glDisable(GL_TEXTURE_2D);
        }
    }

    vobj_frame* f0 = newest_frame();
    if (!f0) {
        TaskTimer::popTask();
        return;
    }
    begin_overlays();
    if (display_flags & DISPLAY_MATCHES)
        draw_matches(f0);
    if (display_flags & DISPLAY_AUGMENT)
        draw_instances(f0);
    if (display_flags & DISPLAY_KEYPOINTS)
        draw_keypoints(f0);
    if (display_flags & DISPLAY_TRACKS)
        draw_all_tracks(f0);
    end_paint();
}

void vobj_tracker_view::draw_keypoints(pyr_frame* frame)
{
    draw_frame_keypoints(frame, false);
}

// Marks only keypoints that are matched to an object: green when the keypoint's previous match had
// the same object, red when that match is absent or had another one.
void vobj_tracker_view::draw_matches(vobj_frame* frame)
{
    for (bucket2d<tkeypoint>::iterator it = frame->points.begin(); !it.end(); ++it) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        if (!k->vobj)
            continue;
        vobj_keypoint* prev = k->prev_match_vobj();
        if (prev && prev->vobj == k->vobj)
            glColor4f(0, 1, 0, 1);
        else
            glColor4f(1, 0, 0, 1);
        // Keyed on the object's row id, not its address, so that the picture
        // repeats from run to run.
        gl_hash_mark(unsigned(uint32_t(k->vobj->get_id())), k->u, k->v, k->descriptor.orientation, 3);
    }
}

void vobj_tracker_view::draw_instances(vobj_frame* frame)
{
    // The instance's matrix is applied as a homography, so objects without the VERIFY_HOMOGRAPHY
    // flag are passed over.
    for (vobj_instance& inst : frame->instances)
        if (inst.object->get_flags() & visual_object::VERIFY_HOMOGRAPHY)
            homography_augment(inst.object, inst.matrix);
}

void vobj_tracker_view::draw_all_tracks(pyr_frame* frame)
{
    // All strips in one draw call: immediate mode costs a call per vertex,
    // which on a software GL takes longer than the tracker. The strips leave
    // out points by window pixels: image to window through the projection
    // and the viewport.
    GLfloat p[16];
    GLint viewport[4];
    glGetFloatv(GL_PROJECTION_MATRIX, p);
    glGetIntegerv(GL_VIEWPORT, viewport);
    // The projection gives -1 to 1 across the viewport, hence the + 1 and the half sizes. For a
    // 640 wide image filling a 1280 wide viewport, p[0] is 2 / 640, p[12] is -1 and hw is 640: u =
    // 100 lands at window x = 200. The modelview matrix and the divide by w do not enter, so the
    // map relies on an identity modelview and an affine projection.
    const float hw = float(viewport[2]) / 2, hh = float(viewport[3]) / 2;
    const std::array<float, 6> to_window = {p[0] * hw, p[4] * hw, (p[12] + 1) * hw + float(viewport[0]),
                                            p[1] * hh, p[5] * hh, (p[13] + 1) * hh + float(viewport[1])};
    strips.update(frame, frames_given, to_window, track_tolerance, track_age_step);
    glColor4f(0, 1, 0, 1);
    if (strips.first.empty())
        return;
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    // GL reads these client arrays during the draw calls below, so the strips must not be updated
    // between here and there.
    glVertexPointer(2, GL_FLOAT, 0, strips.points.data());
    glColorPointer(4, GL_FLOAT, 0, strips.colours.data());
    // Part of OpenGL since 1.4, reached through the context like any later function.
    typedef void(APIENTRY * multi_draw_arrays)(GLenum, const GLint*, const GLsizei*, GLsizei);
    // The flag is separate from the pointer so that a failed lookup is remembered too and not
    // repeated at each paint.
    if (!multi_draw_looked_up) {
        multi_draw = context()->getProcAddress(QStringLiteral("glMultiDrawArrays"));
        multi_draw_looked_up = true;
    }
    if (multi_draw_arrays draw_strips = reinterpret_cast<multi_draw_arrays>(multi_draw)) {
        draw_strips(GL_LINE_STRIP, strips.first.data(), strips.sizes.data(), GLsizei(strips.first.size()));
    } else {
        // Without the entry point, one call per strip draws the same lines in the same order.
        for (size_t k = 0; k < strips.first.size(); ++k)
            glDrawArrays(GL_LINE_STRIP, strips.first[k], strips.sizes[k]);
    }
    // Left enabled, the arrays would be read by later array drawing through pointers that the next
    // update may invalidate.
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    // As a last immediate-mode vertex would leave it; after a colour array it is undefined.
    glColor4f(0, 1, 0, 1.0f + float(strips.last_age) / -256.0f);
}

// Draws in the object's model coordinates and lets the modelview matrix carry them into the image:
// a textured quad, or a grid when no texture is found.
void vobj_tracker_view::homography_augment(visual_object* obj, float H[3][3])
{
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    setupHomography(H);
    const cv::Mat* im = getImage();
    const int iw = im ? im->cols : 640, ih = im ? im->rows : 480;
    // Integer division: 640 x 480 gives d = 71 and e = 53, so the quad spans (142, 106) to (497,
    // 371), leaving a margin of about two ninths on each side.
    const float d = float(iw / 9), e = float(ih / 9);
    const GLuint tex = get_texture_for_obj(obj);
    glEnable(GL_BLEND);
    if (tex != 0) {
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, tex);
        glColor4f(1, 1, 1, 1);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0);
        glVertex2f(2 * d, 2 * e);
        glTexCoord2f(1, 0);
        glVertex2f(7 * d, 2 * e);
        glTexCoord2f(1, 1);
        glVertex2f(7 * d, 7 * e);
        glTexCoord2f(0, 1);
        glVertex2f(2 * d, 7 * e);
        glEnd();
        glDisable(GL_TEXTURE_2D);
    } else {
        // The six values of i give six lines in each direction, a grid of 5 by 5 cells over the
        // area the quad would cover.
        glEnable(GL_LINE_SMOOTH);
        glColor4f(1, 1, 1, 1);
        glBegin(GL_LINES);
        for (int i = 2; i <= 7; ++i) {
            glVertex2f(float(i) * d, 2 * e);
            glVertex2f(float(i) * d, 7 * e);
            glVertex2f(2 * d, float(i) * e);
            glVertex2f(7 * d, float(i) * e);
        }
        glEnd();
    }
    // Drops this instance's homography; otherwise the next instance and the later overlays would
    // be transformed by it as well.
    glPopMatrix();
}

GLuint vobj_tracker_view::get_texture_for_obj(visual_object* obj)
{
    static QStringList textures;
    // Looked for again while there is none, but said only when the count
    // changes: once per drawn object and paint would bury every other line.
    static int told = -1;
    if (textures.isEmpty()) {
        textures = QDir("textures").entryList(QStringList() << "*.dds", QDir::Files, QDir::Name | QDir::IgnoreCase);
        if (textures.size() != told) {
            told = textures.size();
            std::cout << "Found " << told << " dds files.\n";
        }
    }
    if (textures.isEmpty())
        return 0;
    const unsigned pick = unsigned(uint32_t(obj->get_id()) % unsigned(textures.size()));
    return bindTexture("textures/" + textures[int(pick)]);
}

void vobj_tracker_view::draw_entry_image(visual_object* obj)
{
    if (!obj)
        return;
    const cv::Mat* im = database.get_image(obj->img_id);
    // The texture is given the image even when it is null; the quad below is drawn only for an
    // image with pixels.
    entry_texture.setImage(im);
    if (im && !im->empty()) {
        glColor4f(1, 1, 1, 1);
        entry_texture.drawQuad(float(im->cols), 0, float(im->cols), float(im->rows));
    }
}

void vobj_tracker_view::draw_selected_track()
{
    draw_selection(false);
}
