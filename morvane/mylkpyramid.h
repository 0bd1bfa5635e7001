#ifndef MORVANE_MYLKPYRAMID_H
#define MORVANE_MYLKPYRAMID_H

#include "morvane/pyrimage.h"

#include <opencv2/core.hpp>


// Flags of myCalcOpticalFlowPyrLK.
enum {
    // featuresB holds the starting positions.
    LKFLOW_INITIAL_GUESSES = 4,
    // error receives the minimum eigenvalue of the gradient matrix per window
    // pixel instead of the residual.
    LKFLOW_GET_MIN_EIGENVALS = 8
};

// Pyramidal Lucas-Kanade flow of count points from the built pyramid imgA to
// the built pyramid imgB (8-bit grey, same level sizes), level by level from
// the last level of imgA down to 0. Positions are in level-0 pixels. winSize is
// the half size of the window ((2w+1) x (2h+1) pixels); level is not used.
// status (may be null) gets 1 for each point followed down to level 0 and 0
// for a lost one; error (may be null) the residual of followed points.
// criteria: cv::TermCriteria::COUNT, EPS or both. Each point is followed on
// its own with scratch space of its own, so calls may run on any thread, and
// inside a stage of a pipelined frame call the points are shared among the
// call's threads with the same results.
void myCalcOpticalFlowPyrLK(const PyrImage* imgA, const PyrImage* imgB, const cv::Point2f* featuresA,
                            cv::Point2f* featuresB, int count, cv::Size winSize, int level, char* status,
                            float* error, cv::TermCriteria criteria, int flags);

#endif
