#include "gldisplay/keypoint_drawing.h"

#include <cmath>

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
    switch (i) {
    case 0: *r = v; *g = t; *b = p; break;
    case 1: *r = q; *g = v; *b = p; break;
    case 2: *r = p; *g = v; *b = t; break;
    case 3: *r = p; *g = q; *b = v; break;
    case 4: *r = t; *g = p; *b = v; break;
    default: *r = v; *g = p; *b = q; break;
    }
}

void gl_hash_color(unsigned id)
{
    float r, g, b;
    HSVtoRGB(&r, &g, &b, std::fmod(float(id), 360.0f), 1, 1);
    glColor4f(r, g, b, 1);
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

void draw_keypoint(const pyr_keypoint* kp, bool coloured_marks)
{
    const float u = kp->u, v = kp->v;
    const float a = kp->descriptor.orientation;
    const float s = float((2 << kp->scale) + 5);
    if (kp->cid != 0) {
        if (coloured_marks)
            gl_hash_color(kp->cid);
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

void IconPool::recycle()
{
    free_icons.splice(free_icons.begin(), icons_in_use);
}

void IconPool::draw_icon(point2d* pos, const cv::Mat* patch, float w, float h, float max_x, int dx, int dy)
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

void IconPool::clear()
{
    icons_in_use.clear();
    free_icons.clear();
}

void draw_selected_track(const tkeypoint* newest, bool in_newest, IconPool& icons, float image_width,
                         float image_height, bool coloured_marks)
{
    if (in_newest)
        glColor4f(0, 1, 0, 1);
    else
        glColor4f(1, 0, 0, 1);
    for (const tkeypoint* k = newest; k; k = k->matches.prev)
        draw_keypoint(static_cast<const pyr_keypoint*>(k), coloured_marks);
    point2d pos(0, image_height);
    for (const tkeypoint* k = newest; k; k = k->matches.prev) {
        const pyr_keypoint* p = static_cast<const pyr_keypoint*>(k);
        if (p->node) {
            const cv::Mat mean(16, 16, CV_32FC1, const_cast<float*>(p->node->mean.mean));
            point2d below(pos.u, pos.v + 16);
            icons.draw_icon(&below, &mean, 16, 16, image_width, 0, 16);
        }
        const cv::Mat norm_patch = p->descriptor.norm_patch_mat();
        icons.draw_icon(&pos, &norm_patch, 16, 16, image_width, 0, 16);
    }
}
