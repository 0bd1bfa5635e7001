/*
 * Holds a pair of float coordinates with their Euclidean distance; a default-constructed point
 * leaves both uninitialised.
 */
#ifndef MORVANE_POINT2D_H
#define MORVANE_POINT2D_H

#include <cmath>

struct point2d {
    float u, v;

    point2d() {}
    point2d(float u, float v) : u(u), v(v) {}

    float dist(const point2d& other) const
    {
        float du = u - other.u;
        float dv = v - other.v;
        return std::sqrt(dv * dv + du * du);
    }
};

#endif
