/*
 * Tests GLBox by rendering it and comparing the picture with one OpenCV makes from the same
 * source, or with single pixels. In a widget as large as its image, at zoom 1 without pan, an
 * image pixel covers one widget pixel, so coordinates can be compared directly. Overlays are
 * functions run after the image is drawn; they set the colour back to white because it stays in
 * the context and would tint the next paint. Mouse and wheel events are delivered synchronously,
 * so zoom and pan can be read straight after sending them.
 */
#include "gldisplay/glbox.h"
#include "gldisplay/testing/gl_support.h"

#include <QMouseEvent>
#include <QWheelEvent>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <functional>
#include <string>

namespace {

using namespace morvane_test;

const cv::Scalar red(0, 0, 255);

// Takes x before y, while cv::Mat::at takes the row first.
cv::Vec3b at(const cv::Mat& shot, int x, int y) { return shot.at<cv::Vec3b>(y, x); }

bool isRed(const cv::Mat& shot, int x, int y) { return at(shot, x, y) == cv::Vec3b(0, 0, 255); }

// button is the one whose change caused the event and held the ones down at that time. Moves pass
// Qt::NoButton for the first; GLBox looks at the second to tell a drag from a plain move.
void sendMouse(GLBox& box, QEvent::Type type, QPoint pos, Qt::MouseButton button,
               Qt::MouseButtons held)
{
    QMouseEvent event(type, pos, box.mapToGlobal(pos), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&box, &event);
}

void sendWheel(GLBox& box, int delta)
{
    const QPoint pos(10, 10);
    // The empty point is the pixel delta; GLBox reads the angle delta that follows it.
    QWheelEvent event(pos, box.mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&box, &event);
}

// A real image whose width (259) is not a multiple of 4, so that none of its row steps
// (777 bytes in colour, 259 in grey) is.
cv::Mat fish() { return sampleImage("HappyFish.jpg"); }

}

TEST(GLBox, ShowsEveryImagePixelAtItsImageCoordinates)
{
    const cv::Mat bgr = fish();
    cv::Mat grey, grey_bgr, rgb, flipped;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // Flip code 0 turns the image upside down, which gives a matrix with the bottom row first.
    cv::flip(bgr, flipped, 0);

    struct Case {
        const char* what;
        const cv::Mat* image;
        ChannelOrder order;
        RowOrder rows;
        const cv::Mat* expected;
    };
    const Case cases[] = {
        {"colour", &bgr, ChannelOrder::BGR, RowOrder::TopDown, &bgr},
        {"grey", &grey, ChannelOrder::BGR, RowOrder::TopDown, &grey_bgr},
        {"RGB channel order", &rgb, ChannelOrder::RGB, RowOrder::TopDown, &bgr},
        {"bottom row first", &flipped, ChannelOrder::BGR, RowOrder::BottomUp, &bgr},
    };
    // Whatever the widget's size, the image fills it.
    for (int scale : {1, 2}) {
        TestBox box(bgr.cols * scale, bgr.rows * scale);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at scale " + std::to_string(scale));
            // No setupTransform is needed after this call: with y down the matrices do not depend
            // on the image size.
            box.setImage(c.image, c.order, c.rows);
            cv::Mat expected;
            // Nearest-neighbour scaling by a whole factor repeats pixels, as the widget's
            // GL_NEAREST magnification does, so the comparison can be exact.
            cv::resize(*c.expected, expected, cv::Size(), scale, scale, cv::INTER_NEAREST);
            EXPECT_EQ(countDifferent(box.renderImage(), expected), 0);
        }
    }
}

TEST(GLBox, WithoutImageOnlyClearsAndUsesA640x480Space)
{
    TestBox box(320, 240);
    box.overlay = [] {
        glColor4f(1, 0, 0, 1);
        fillRect(320, 240, 640, 480);
        glColor4f(1, 1, 1, 1);
    };
    const cv::Mat shot = box.renderImage();
    // The bottom-right quarter of the 640 x 480 space is the widget's bottom-right quarter.
    EXPECT_TRUE(isRed(shot, 200, 150));
    EXPECT_EQ(at(shot, 100, 100), cv::Vec3b(0, 0, 0));
    // The rectangle's corner (320, 240) falls on widget position (160, 120). Pixel 159 has its
    // centre at 159.5, outside it, and pixel 160 at 160.5, inside.
    EXPECT_EQ(at(shot, 159, 119), cv::Vec3b(0, 0, 0));
    EXPECT_TRUE(isRed(shot, 160, 120));

    // Starting at -1 shows that the zeros are really written when there is no image.
    float u = -1, v = -1;
    box.screenToImageCoord(100, 100, &u, &v);
    EXPECT_EQ(u, 0.f);
    EXPECT_EQ(v, 0.f);
    int x = 0, y = 0;
    // Unlike the opposite direction, this one works without an image: 640 * 320 / 640 = 320.
    box.imageToScreenCoord(640, 480, &x, &y);
    EXPECT_EQ(x, 320);
    EXPECT_EQ(y, 240);
}

// Overlays drawn in image space land on the image pixels of the same coordinates, under
// the start values, a zoom with a pan, and with image-space y pointing up.
TEST(GLBox, OverlaysLandWhereImageSpaceSays)
{
    const cv::Mat bgr = fish();
    const int W = bgr.cols, H = bgr.rows;
    TestBox box(W, H);
    box.setImage(&bgr);
    box.overlay = [] {
        glColor4f(1, 0, 0, 1);
        fillRect(20, 30, 40, 50);
        glBegin(GL_LINES);
        // Half coordinates run through pixel centres, so the line fills row 100 and leaves rows 99
        // and 101 alone.
        glVertex2f(60.5f, 100.5f);
        glVertex2f(160.5f, 100.5f);
        glEnd();
        glColor4f(1, 1, 1, 1);
    };

    cv::Mat shot = box.renderImage();
    // A pixel belongs to the rectangle if its centre does: columns 20 to 39 and rows 30 to 49.
    EXPECT_TRUE(isRed(shot, 20, 30));
    EXPECT_TRUE(isRed(shot, 39, 49));
    EXPECT_FALSE(isRed(shot, 40, 49));
    EXPECT_FALSE(isRed(shot, 39, 50));
    EXPECT_EQ(at(shot, 19, 30), bgr.at<cv::Vec3b>(30, 19));
    EXPECT_TRUE(isRed(shot, 60, 100));
    EXPECT_TRUE(isRed(shot, 159, 100));
    EXPECT_FALSE(isRed(shot, 100, 99));
    EXPECT_FALSE(isRed(shot, 100, 101));
    EXPECT_EQ(at(shot, 100, 101), bgr.at<cv::Vec3b>(101, 100));

    // Image point (u, v) is drawn at 2 (u + tx, v + ty).
    box.zoom(2, 2);
    box.translate(-10, -5);
    shot = box.renderImage();
    // The corner (20, 30) moves to 2 (20 - 10) = 20 and 2 (30 - 5) = 50. The far corner (40, 50)
    // moves to (60, 90), so the last red pixel is (59, 89).
    EXPECT_TRUE(isRed(shot, 20, 50));
    EXPECT_TRUE(isRed(shot, 59, 89));
    EXPECT_FALSE(isRed(shot, 60, 89));
    EXPECT_FALSE(isRed(shot, 19, 50));
    // The line stays one pixel wide, on row 2 (100.5 - 5).
    EXPECT_TRUE(isRed(shot, 150, 191));
    EXPECT_FALSE(isRed(shot, 150, 189));
    // For example, image pixel (12, 10) is looked up at widget pixel (4, 10).
    for (cv::Point p : {cv::Point(12, 10), cv::Point(100, 60), cv::Point(129, 96)})
        EXPECT_EQ(at(shot, 2 * (p.x - 10), 2 * (p.y - 5)), bgr.at<cv::Vec3b>(p.y, p.x)) << p;

    // With the start zoom of 2 and no pan, the top-left quarter fills the widget.
    box.translate(0, 0);
    cv::Mat quarter;
    // W / 2 drops the half: 259 gives 129 columns, or 258 after doubling. The comparison below is
    // therefore cut to the size of quarter.
    cv::resize(bgr(cv::Rect(0, 0, W / 2, H / 2)), quarter, cv::Size(), 2, 2, cv::INTER_NEAREST);
    // TestBox skips an empty function, so the image is drawn alone.
    box.overlay = nullptr;
    shot = box.renderImage();
    EXPECT_EQ(countDifferent(shot(cv::Rect(0, 0, quarter.cols, quarter.rows)), quarter), 0);

    // y up: the picture stays upright, overlays count rows from the bottom.
    box.zoom(1, 1);
    box.setAxisUp(true);
    box.overlay = [] {
        glColor4f(1, 0, 0, 1);
        fillRect(20, 30, 40, 50);
        glColor4f(1, 1, 1, 1);
    };
    shot = box.renderImage();
    // Rows 30 to 49 counted from the bottom are widget rows H - 50 to H - 31.
    EXPECT_TRUE(isRed(shot, 20, H - 31));
    EXPECT_TRUE(isRed(shot, 39, H - 50));
    EXPECT_FALSE(isRed(shot, 30, H - 51));
    EXPECT_FALSE(isRed(shot, 30, H - 30));
    // The image itself has not moved: the quad's corners are swapped to cancel the flip in the
    // transform.
    EXPECT_EQ(at(shot, 100, 10), bgr.at<cv::Vec3b>(10, 100));
    EXPECT_EQ(at(shot, 100, H - 10), bgr.at<cv::Vec3b>(H - 10, 100));
}

TEST(GLBox, ConvertsBetweenWidgetPixelsAndImageCoordinates)
{
    const cv::Mat bgr = fish();
    const float W = float(bgr.cols), H = float(bgr.rows);
    // Differs from the image size, so the conversions must also undo the stretch from image space
    // to widget.
    TestBox box(400, 300);
    box.setImage(&bgr);
    box.setupTransform();

    struct Case {
        const char* what;
        float sx, sy, tx, ty;
        bool up;
        int x, y;      // widget pixel
        float u, v;    // its image point
    };
    // In the zoom and pan case, widget pixel (0, 0) gives u = 0 / 2 + 10 = 10 and v = 0 / 2 + 5 =
    // 5. With y up, the widget's bottom edge, y = 300, is v = 0 and its top edge is v = H.
    const Case cases[] = {
        {"origin", 1, 1, 0, 0, false, 0, 0, 0, 0},
        {"far corner", 1, 1, 0, 0, false, 400, 300, W, H},
        {"centre", 1, 1, 0, 0, false, 200, 150, W / 2, H / 2},
        {"zoom 2", 2, 2, 0, 0, false, 400, 300, W / 2, H / 2},
        {"zoom and pan", 2, 2, -10, -5, false, 0, 0, 10, 5},
        {"y up", 1, 1, 0, 0, true, 0, 300, 0, 0},
        {"y up, top", 1, 1, 0, 0, true, 0, 0, 0, H},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        box.zoom(c.sx, c.sy);
        box.translate(c.tx, c.ty);
        box.setAxisUp(c.up);
        float u = -1, v = -1;
        box.screenToImageCoord(c.x, c.y, &u, &v);
        // Image coordinates are floats and may carry rounding errors; widget pixels are rounded to
        // integers and must match exactly.
        EXPECT_NEAR(u, c.u, 1e-3);
        EXPECT_NEAR(v, c.v, 1e-3);
        int x = -1, y = -1;
        box.imageToScreenCoord(c.u, c.v, &x, &y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        // Either output may be left out.
        box.screenToImageCoord(c.x, c.y, nullptr, &v);
        box.imageToScreenCoord(c.u, c.v, &x, nullptr);
    }
}

TEST(GLBox, DraggingPansTheImageUnderTheCursor)
{
    const cv::Mat bgr = fish();
    TestBox box(bgr.cols, bgr.rows);
    box.setImage(&bgr);

    sendMouse(box, QEvent::MouseButtonPress, QPoint(100, 100), Qt::LeftButton, Qt::LeftButton);
    sendMouse(box, QEvent::MouseMove, QPoint(130, 80), Qt::NoButton, Qt::LeftButton);
    // Widget and image have the same size and the zoom is 1, so the pan equals the cursor's path:
    // 130 - 100 = 30 and 80 - 100 = -20.
    EXPECT_FLOAT_EQ(box.tx, 30);
    EXPECT_FLOAT_EQ(box.ty, -20);
    const cv::Mat shot = box.renderImage();
    for (cv::Point p : {cv::Point(10, 30), cv::Point(120, 100), cv::Point(200, 150)})
        EXPECT_EQ(at(shot, p.x + 30, p.y - 20), bgr.at<cv::Vec3b>(p.y, p.x)) << p;

    // Only left presses set the start of a drag: a right drag goes on from (130, 80).
    sendMouse(box, QEvent::MouseButtonPress, QPoint(10, 10), Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(box.last_pos, QPoint(130, 80));
    // A held button of any kind pans. This move covers (10, 10) from the last position, which the
    // right press left alone.
    sendMouse(box, QEvent::MouseMove, QPoint(140, 90), Qt::NoButton, Qt::RightButton);
    EXPECT_FLOAT_EQ(box.tx, 40);
    EXPECT_FLOAT_EQ(box.ty, -10);

    // At zoom 2 a drag moves the image by half as many image pixels.
    box.zoom(2, 2);
    // The cursor goes from (140, 90) to (160, 100). Half of that path, (10, 5), is added to the
    // pan of (40, -10).
    sendMouse(box, QEvent::MouseMove, QPoint(160, 100), Qt::NoButton, Qt::LeftButton);
    EXPECT_FLOAT_EQ(box.tx, 50);
    EXPECT_FLOAT_EQ(box.ty, -5);
}

TEST(GLBox, WheelZoomsAboutTheImageOrigin)
{
    const cv::Mat bgr = fish();
    TestBox box(bgr.cols, bgr.rows);
    box.setImage(&bgr);

    struct Step {
        int delta;
        float factor;
    };
    const Step steps[] = {{120, 120.f / 110}, {-120, 110.f / 120}, {60, 60.f / 110},
                          {-240, 110.f / 240}, {0, 1}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.delta);
        // The zoom carries over from step to step, so the factor is checked against the value just
        // before the event.
        const float before = box.sx;
        sendWheel(box, s.delta);
        EXPECT_FLOAT_EQ(box.sx, before * s.factor);
        EXPECT_FLOAT_EQ(box.sy, box.sx);
        int x = -1, y = -1;
        box.imageToScreenCoord(100, 50, &x, &y);
        // The pan is zero throughout, so an image point is simply multiplied by the zoom. A delta
        // of 0 must leave everything as it was.
        EXPECT_EQ(x, int(std::lrint(100 * box.sx)));
        EXPECT_EQ(y, int(std::lrint(50 * box.sy)));
    }

    box.zoom(1, 1);
    sendWheel(box, 120);
    const float f = 120.f / 110;
    const cv::Mat shot = box.renderImage();
    for (cv::Point p : {cv::Point(10, 20), cv::Point(100, 80), cv::Point(200, 160)})
        EXPECT_EQ(at(shot, int(p.x * f), int(p.y * f)), bgr.at<cv::Vec3b>(p.y, p.x)) << p;
}

// A video frame can change in place, or a smaller image come, without a new texture.
TEST(GLBox, ReusesItsTextureForSmallerImagesAndFollowsPixelChanges)
{
    const cv::Mat home = sampleImage("home.jpg"); // 512 x 384
    TestBox box(home.cols, home.rows);
    // A copy, so that home remains as the reference when frame is overwritten.
    cv::Mat frame = home.clone();
    box.setImage(&frame);
    EXPECT_EQ(countDifferent(box.renderImage(), home), 0);
    const GLuint texture = box.texture;

    const cv::Mat baboon = sampleImage("baboon.jpg");
    // frame has the right size and type, so copyTo writes into its present buffer; the box sees
    // the new pixels without another setImage.
    baboon(cv::Rect(0, 0, home.cols, home.rows)).copyTo(frame);
    EXPECT_EQ(countDifferent(box.renderImage(), frame), 0);

    // A part of a larger image: a smaller size, and rows farther apart than its width.
    const cv::Mat part = baboon(cv::Rect(33, 17, home.cols / 2, home.rows / 2));
    box.setImage(&part);
    box.setupTransform();
    cv::Mat expected;
    // The widget is still as large as home and part is half that size in both directions, so its
    // pixels appear doubled.
    cv::resize(part, expected, cv::Size(), 2, 2, cv::INTER_NEAREST);
    EXPECT_EQ(countDifferent(box.renderImage(), expected), 0);
    // Same texture name and unchanged recorded size: the smaller image went into a corner of the
    // existing storage.
    EXPECT_EQ(box.texture, texture);
    EXPECT_EQ(box.tex_width, home.cols);
    EXPECT_EQ(box.tex_height, home.rows);

    // A larger one makes a new texture of its size.
    box.setImage(&baboon);
    // setImage just stores the pointer; the texture grows during the paint.
    box.renderImage();
    EXPECT_EQ(box.tex_width, baboon.cols);
    EXPECT_EQ(box.tex_height, baboon.rows);
}

TEST(GLBox, CurrentColourTintsTheImage)
{
    const cv::Mat bgr = fish();
    TestBox box(bgr.cols, bgr.rows);
    box.setImage(&bgr);
    box.makeCurrent();
    // The colour is context state, so it must be set with the box's context current and is still
    // in force when renderImage paints.
    glColor4f(0.5f, 0.5f, 0.5f, 1);
    const cv::Mat shot = box.renderImage();
    glColor4f(1, 1, 1, 1);
    cv::Mat half;
    bgr.convertTo(half, CV_8U, 0.5);
    // OpenCV and GL may round an odd value's half differently, so a difference of 1 is allowed.
    EXPECT_EQ(countDifferent(shot, half, 1), 0);
}

TEST(GLBox, UnsupportedImagesAreReportedAtEveryPaintAndNotUploaded)
{
    const cv::Mat bgr = fish();
    for (const UnsupportedImage& c : unsupportedImages(bgr)) {
        SCOPED_TRACE(c.problem);
        TestBox box(bgr.cols, bgr.rows);
        box.setImage(&bgr);
        // Fills the texture with a good image of the same size, so that there are known pixels to
        // find after the refused upload.
        box.renderImage();
        box.setImage(&c.image);
        testing::internal::CaptureStderr();
        const cv::Mat first = box.renderImage();
        box.renderImage();
        const std::string message = std::string("GLBox::paintGL(): ") + c.problem;
        // Two paints must give the message twice. Exact equality also rules out other output on
        // the error stream.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message + message);
        // The quad is still drawn, with what the texture held.
        EXPECT_EQ(countDifferent(first, bgr), 0);
    }
}

TEST(GLBox, RenderAndSaveWritesWhatTheWidgetShowsUpright)
{
    const cv::Mat bgr = fish();
    TestBox box(bgr.cols, bgr.rows);
    box.setImage(&bgr);
    box.overlay = [] {
        glColor4f(1, 0, 0, 1);
        fillRect(0, 0, 10, 5);
        glColor4f(1, 1, 1, 1);
    };
    cv::Mat expected = bgr.clone();
    // The overlay covers columns 0 to 9 and rows 0 to 4, which is what this rectangle fills. At
    // the top-left corner it would also reveal a picture saved upside down.
    cv::rectangle(expected, cv::Rect(0, 0, 10, 5), red, cv::FILLED);

    const std::string dir = std::string(MORVANE_BINARY_DIR) + "/gldisplay";
    // Both formats are lossless, so the saved pixels can be compared without tolerance.
    for (const char* name : {"render_test.png", "render_test.bmp"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        // Removes a leftover from an earlier run, which could otherwise pass for the new file.
        std::remove(path.c_str());
        EXPECT_TRUE(box.renderAndSave(path.c_str(), 0, 0));
        const cv::Mat saved = cv::imread(path);
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(countDifferent(saved, expected), 0);
        std::remove(path.c_str());
    }

    // A file that cannot be written is not reported.
    const std::string missing = dir + "/no_such_folder/frame0000.bmp";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(box.renderAndSave(missing.c_str(), 0, 0));
    // imwrite throws for an extension it does not know; renderAndSave catches that and still
    // returns true.
    EXPECT_TRUE(box.renderAndSave((dir + "/render_test.unknown").c_str(), 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::fopen(missing.c_str(), "rb"), nullptr);
}

TEST(GLBox, LoadsEachTextureFileOnce)
{
    const std::string dir = std::string(MORVANE_BINARY_DIR) + "/gldisplay";
    const std::string png = dir + "/badge_test.png", dds = dir + "/badge_test.dds";
    // DXT1 stores blocks of 4 x 4 pixels, and both sides of this crop are multiples of 4.
    cv::imwrite(png, sampleImage("box.png")(cv::Rect(0, 0, 64, 32)));
    const std::string convert =
        "convert '" + png + "' -define dds:compression=dxt1 -define dds:mipmaps=0 '" + dds + "'";
    // Needs ImageMagick's convert on the path. The test stops here if it fails, as the steps below
    // need the DDS file.
    ASSERT_EQ(std::system(convert.c_str()), 0);

    TestBox box(64, 64);
    const GLuint t = box.bindTexture(QString::fromStdString(dds));
    EXPECT_NE(t, 0u);
    // The second call must return the stored texture; a fresh load would give another name while
    // the first still exists.
    EXPECT_EQ(box.bindTexture(QString::fromStdString(dds)), t);
    EXPECT_TRUE(glIsTexture(t));
    // Plain text names, as the main widgets pass them, take the same road.
    EXPECT_EQ(box.bindTexture("no_such.dds"), 0u);
    // The failure is remembered too: the second call finds the stored 0.
    EXPECT_EQ(box.bindTexture("no_such.dds"), 0u);
    std::remove(png.c_str());
    std::remove(dds.c_str());
}
