/*
 * Draws with immediate-mode GL, so everything but HSVtoRGB needs a current context. A keypoint
 * with a cluster id becomes a star whose shape, and on request colour, are computed from the id
 * alone, so equal ids look alike in different frames. IconPool moves textures between two lists:
 * recycle first in a paint, then draw_icon per image, and clear before the context goes.
 */
#include "gldisplay/keypoint_drawing.h"

#include <cmath>

void HSVtoRGB(float* r, float* g, float* b, float h, float s, float v)
{
    if (s == 0) {
        *r = *g = *b = v;
        return;
    }
    h /= 60;
    // h must be in [0, 360): i is then the 60-degree sector and f the place within it. Hue 90
    // gives i = 1, f = 0.5 and q = v * (1 - s / 2), so (0.5, 1, 0) at full s and v.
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
    // All four bytes count. Key 0x1F folds to 31: 7 + 4 = 11 vertices, odd ones at 1.5 + 3 / 2 = 3
    // times r.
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
    // After n steps angle has made a full turn, so this closes the strip on its first vertex.
    glVertex2f(x + r * std::cos(angle), y + r * std::sin(angle));
    glEnd();
}

void draw_keypoint_mark(float u, float v, float orientation, int level, uint32_t cid, bool coloured_marks)
{
    const float a = orientation;
    const float s = float((2 << level) + 5);
    if (cid != 0) {
        if (coloured_marks)
            gl_hash_color(cid);
        gl_hash_mark(cid, u, v, a, s);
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
    // splice relinks the list node, so the texture is neither copied nor made again.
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
