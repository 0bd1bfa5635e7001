// Painting of the object tracker's main widget: the frame, the badge after an
// object was added, and the overlays of the newest frame of the track store.
#include "vobj_tracker/vobj_tracker_view.h"

#include "morvane/timer.h"

#include <QDir>
#include <QStringList>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <iostream>
#include <map>

namespace {

const qint64 badge_ms = 1200;

// Model points (x, y) are drawn at H applied to them; OpenGL divides.
void setupHomography(const float H[3][3])
{
    const GLfloat m[16] = {
        // column-major: rows (h00 h01 0 h02), (h10 h11 0 h12), (0 0 1 0), (h20 h21 0 h22)
        H[0][0], H[1][0], 0, H[2][0], H[0][1], H[1][1], 0, H[2][1],
        0,       0,       1, 0,       H[0][2], H[1][2], 0, H[2][2],
    };
    glMultMatrixf(m);
}

[[maybe_unused]] void gl_hash_color(unsigned id)
{
    float r, g, b;
    HSVtoRGB(&r, &g, &b, float(std::fmod(double(id), 360.0)), 1, 1);
    glColor4f(r, g, b, 1);
}

}

void HSVtoRGB(float* r, float* g, float* b, float h, float s, float v)
{
    if (s == 0) {
        *r = *g = *b = v;
        return;
    }
    h /= 60;
    const int i = int(std::floor(h));
    const float f = h - float(i);
    const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (((i % 6) + 6) % 6) {
    case 0: *r = v; *g = t; *b = p; break;
    case 1: *r = q; *g = v; *b = p; break;
    case 2: *r = p; *g = v; *b = t; break;
    case 3: *r = p; *g = q; *b = v; break;
    case 4: *r = t; *g = p; *b = v; break;
    default: *r = v; *g = p; *b = q; break;
    }
}

void gl_hash_mark(unsigned key, float x, float y, float angle, float r)
{
    const unsigned h = (key ^ (key >> 8) ^ (key >> 16) ^ (key >> 24)) & 0xFF;
    const int n = int(h & 7) + 4;
    const float k = 1.5f + float((h >> 3) & 3) / 2.0f;
    const float step = float(2.0 * M_PI / n);
    glBegin(GL_LINE_STRIP);
    for (int i = 0; i < n; ++i) {
        const float radius = (i & 1) ? r * k : r;
        glVertex2f(x + radius * std::cos(angle), y + radius * std::sin(angle));
        angle += step;
    }
    glVertex2f(x + r * std::cos(angle), y + r * std::sin(angle));
    glEnd();
}

void draw_keypoint(pyr_keypoint* kp)
{
    const float u = kp->u, v = kp->v;
    const float a = kp->descriptor.orientation;
    const float s = float((2 << kp->scale) + 5);
    if (kp->cid != 0) {
        gl_hash_mark(kp->cid, u, v, a, s);
        return;
    }
    const float c = std::cos(a), sn = std::sin(a);
    glBegin(GL_LINES);
    glVertex2f(u, v);
    glVertex2f(u + s * c, v + s * sn);
    glVertex2f(u - s * sn / 4, v + s * c / 4);
    glVertex2f(u + s * sn / 4, v - s * c / 4);
    glEnd();
}

void vobj_tracker_view::paintGL()
{
    TaskTimer::pushTask("Display");
    for (auto it = icons_in_use.begin(); it != icons_in_use.end();) {
        auto next = std::next(it);
        free_icons.splice(free_icons.begin(), icons_in_use, it);
        it = next;
    }
    glDisable(GL_DEPTH_TEST);
    resizeGL(width(), height());
    if (display_flags & DISPLAY_DARKEN)
        glColor4f(0.5f, 0.5f, 0.5f, 1);
    else
        glColor4f(1, 1, 1, 1);
    if (display_flags & DISPLAY_COLOR)
        setImage(&previous_image, frame_order);
    GLBox::paintGL();

    if (!tracker) {
        TaskTimer::popTask();
        return;
    }

    if (add_clock.isValid() && add_clock.elapsed() > 0 && add_clock.elapsed() < badge_ms) {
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
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    setAxisUp(false);
    setImageSpace();
    if (display_flags & DISPLAY_MATCHES)
        draw_matches(f0);
    if (display_flags & DISPLAY_AUGMENT)
        draw_instances(f0);
    if (display_flags & DISPLAY_KEYPOINTS)
        draw_keypoints(f0);
    if (display_flags & DISPLAY_TRACKS)
        draw_all_tracks(f0);
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    TaskTimer::popTask();
}

void vobj_tracker_view::draw_keypoints(pyr_frame* frame)
{
    for (bucket2d<tkeypoint>::iterator it = frame->points.begin(); !it.end(); ++it) {
        glColor4f(0, 1, 0, 0.5f);
        draw_keypoint(static_cast<pyr_keypoint*>(it.elem()));
    }
}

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
    for (vobj_instance& inst : frame->instances)
        if (inst.object->get_flags() & visual_object::VERIFY_HOMOGRAPHY)
            homography_augment(inst.object, inst.matrix);
}

void vobj_tracker_view::draw_all_tracks(pyr_frame* frame)
{
    glColor4f(0, 1, 0, 1);
    for (bucket2d<tkeypoint>::iterator it = frame->points.begin(); !it.end(); ++it) {
        if (!it.elem()->track_is_longer(2))
            continue;
        glBegin(GL_LINE_STRIP);
        int i = 0;
        // Points 256 frames old or more have alpha 0 or below, as have the lines
        // between them: the strip stops at the first, which draws the same.
        for (tracks::keypoint_match_iterator m(it.elem()); !m.end() && i <= 256; --m, ++i) {
            glColor4f(0, 1, 0, 1.0f + float(i) / -256.0f);
            glVertex2f(m.elem()->u, m.elem()->v);
        }
        glEnd();
    }
}

void vobj_tracker_view::homography_augment(visual_object* obj, float H[3][3])
{
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    setupHomography(H);
    const cv::Mat* im = getImage();
    const int iw = im ? im->cols : 640, ih = im ? im->rows : 480;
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
    glPopMatrix();
}

GLuint vobj_tracker_view::get_texture_for_obj(visual_object* obj)
{
    static QStringList textures;
    if (textures.isEmpty()) {
        textures = QDir("textures").entryList(QStringList() << "*.dds", QDir::Files, QDir::Name | QDir::IgnoreCase);
        std::cout << "Found " << textures.size() << " dds files.\n";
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
    entry_texture.setImage(im);
    if (im && !im->empty()) {
        glColor4f(1, 1, 1, 1);
        entry_texture.drawQuad(float(im->cols), 0, float(im->cols), float(im->rows));
    }
}

void vobj_tracker_view::draw_icon(point2d* pos, const cv::Mat* patch, float w, float h, float max_x, int dx,
                                  int dy)
{
    if (!patch)
        return;
    if (free_icons.empty())
        free_icons.push_front(IplTexture(nullptr, true, true));
    icons_in_use.splice(icons_in_use.begin(), free_icons, free_icons.begin());
    IplTexture& t = icons_in_use.front();
    t.setImage(*patch);
    glColor4f(1, 1, 1, 1);
    t.drawQuad(pos->u, pos->v, w, h);
    pos->u += w + float(dx);
    if (pos->u >= max_x) {
        pos->u = 0;
        pos->v += h + float(dy);
    }
}

void vobj_tracker_view::draw_selected_track()
{
    if (!selected)
        return;
    tkeypoint* newest = selected;
    while (newest->matches.next)
        newest = newest->matches.next;
    if (newest->frame == tracker->get_nth_frame(0)) {
        glColor4f(0, 1, 0, 1);
    } else {
        glColor4f(1, 0, 0, 1);
        selected = nullptr;
    }
    for (tkeypoint* k = newest; k; k = k->matches.prev)
        draw_keypoint(static_cast<pyr_keypoint*>(k));
    const cv::Mat* im = getImage();
    const float iw = im ? float(im->cols) : 640, ih = im ? float(im->rows) : 480;
    point2d pos(0, ih);
    for (tkeypoint* k = newest; k; k = k->matches.prev) {
        pyr_keypoint* p = static_cast<pyr_keypoint*>(k);
        if (p->node) {
            const cv::Mat mean(16, 16, CV_32FC1, p->node->mean.mean);
            point2d below(pos.u, pos.v + 16);
            draw_icon(&below, &mean, 16, 16, iw, 0, 16);
        }
        draw_icon(&pos, &p->descriptor.norm_patch_mat, 16, 16, iw, 0, 16);
    }
}

void vobj_tracker_view::show_tracks()
{
    pyr_frame* f0 = newest_frame();
    if (!f0)
        return;
    std::map<uint32_t, unsigned> total;
    int k = 0;
    for (bucket2d<tkeypoint>::iterator it = f0->points.begin(); !it.end(); ++it) {
        if (!it.elem()->track || it.elem()->track->length < 10)
            continue;
        std::map<uint32_t, unsigned> histo;
        int length = 0;
        for (tkeypoint* p = it.elem(); p; p = p->matches.prev, ++length)
            ++histo[static_cast<pyr_keypoint*>(p)->id];
        std::cout << "Track " << ++k << " " << length << " frames:\n";
        for (const auto& h : histo) {
            std::cout << "  id:" << h.first << " on " << h.second << " frames.\n";
            total[h.first] += h.second;
        }
    }
    std::cout << "total, " << total.size() << " different ids detected:\n";
    for (const auto& h : total)
        std::cout << "  id:" << h.first << " on " << h.second << " frames.\n";
}

void vobj_tracker_view::saveCurrentFrame(const char* filename)
{
    const cv::Mat* im = getImage();
    if (im && !im->empty())
        cv::imwrite(filename, *im);
}
