// Cost of showing a video frame: GLBox's upload into a texture allocated once, against a
// new texture per frame and Qt's own bindTexture; the cached and uncached image texture;
// and the read-back behind renderAndSave. Needs a display: run it through
// scripts/with-display.sh. Every figure includes glFinish, so that the GL work is counted.

#include "gldisplay/glbox.h"
#include "gldisplay/ipltexture.h"
#include "morvane/testing/sample_data.h"

#include <QApplication>
#include <QImage>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace {

GLBox* box = nullptr;
cv::Mat frame; // 640 x 480 BGR, from a real image

class PaintBox : public GLBox {
public:
    using GLBox::paintGL;
};

// The paint of the alternatives: clear, then the frame's texture over the widget.
void drawFullQuad()
{
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(0, 0);
    glTexCoord2f(1, 0);
    glVertex2f(640, 0);
    glTexCoord2f(1, 1);
    glVertex2f(640, 480);
    glTexCoord2f(0, 1);
    glVertex2f(0, 480);
    glEnd();
    glDisable(GL_TEXTURE_2D);
}

void BM_GLBoxPaint(benchmark::State& state)
{
    box->makeCurrent();
    box->setImage(&frame);
    for (auto _ : state) {
        static_cast<PaintBox*>(box)->paintGL();
        glFinish();
    }
}
BENCHMARK(BM_GLBoxPaint)->Unit(benchmark::kMillisecond);

void BM_NewTexturePerFrame(benchmark::State& state)
{
    box->makeCurrent();
    box->setImageSpace();
    for (auto _ : state) {
        GLuint t = 0;
        glGenTextures(1, &t);
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, frame.cols, frame.rows, 0, GL_BGR,
                     GL_UNSIGNED_BYTE, frame.data);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        drawFullQuad();
        glDeleteTextures(1, &t);
        glFinish();
    }
}
BENCHMARK(BM_NewTexturePerFrame)->Unit(benchmark::kMillisecond);

void BM_QtBindTexture(benchmark::State& state)
{
    box->makeCurrent();
    box->setImageSpace();
    for (auto _ : state) {
        const QImage image(frame.data, frame.cols, frame.rows, int(frame.step[0]),
                           QImage::Format_BGR888);
        const GLuint t = box->bindTexture(image, GL_TEXTURE_2D, GL_RGBA,
                                          QGLContext::NoBindOption);
        drawFullQuad();
        box->deleteTexture(t);
        glFinish();
    }
}
BENCHMARK(BM_QtBindTexture)->Unit(benchmark::kMillisecond);

void BM_IplTextureDraw(benchmark::State& state)
{
    box->makeCurrent();
    box->setImageSpace();
    IplTexture texture(&frame, state.range(0) != 0, true);
    for (auto _ : state) {
        texture.drawQuad(0, 0, 0, 0);
        glFinish();
    }
    state.SetLabel(state.range(0) ? "cached" : "upload at every draw");
}
BENCHMARK(BM_IplTextureDraw)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_RenderImage(benchmark::State& state)
{
    box->setImage(&frame);
    for (auto _ : state)
        benchmark::DoNotOptimize(box->renderImage());
}
BENCHMARK(BM_RenderImage)->Unit(benchmark::kMillisecond);

}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const std::string path = morvane_test::sample_path("home.jpg");
    const cv::Mat home = cv::imread(path);
    if (home.empty()) {
        std::fprintf(stderr, "%s: cannot read the image\n", path.c_str());
        return 1;
    }
    cv::resize(home, frame, cv::Size(640, 480));
    PaintBox widget;
    widget.resize(640, 480);
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget))
        return 1;
    box = &widget;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
