#include "videosource/mplayer.h"

#include "videosource/decoder_console.h"
#include "videosource/iniparser.h"

#include "morvane/massert.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

const char* const dir_template = "/tmp/vsmencXXXXXX";

bool setNonBlocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

const char* text(const char* s)
{
    return s ? s : "";
}

}

MPlayerVideoSource::MPlayerVideoSource(char* input, char* mencoder, char* options)
    : PlayingVideoSource(true), input(input), mencoder(mencoder), options(options), frame_count(0), earlier_frames(0),
      width(0), height(0), info_pipe(0), data_pipe(-1), info_ended(false), data_hup(false),
      frames_unannounced(false)
{
    tmp_dir[0] = 0;
    fifo_path[0] = 0;
}

MPlayerVideoSource::~MPlayerVideoSource()
{
    std::printf("now closing mencoder.\n");
    closePlayer();
    if (fifo_path[0])
        unlink(fifo_path);
    if (tmp_dir[0])
        rmdir(tmp_dir);
}

std::string MPlayerVideoSource::shellWord(const char* name)
{
    std::string w = "'";
    if (name[0] == '-')
        w += "./";
    for (const char* s = name; *s; ++s) {
        if (*s == '\'')
            w += "'\\''";
        else
            w += *s;
    }
    return w + "'";
}

bool MPlayerVideoSource::initialize()
{
    std::snprintf(tmp_dir, sizeof tmp_dir, "%s", dir_template);
    if (!mkdtemp(tmp_dir)) {
        why_not = std::string("can't make its folder ") + dir_template + ": " + std::strerror(errno);
        std::perror(dir_template);
        tmp_dir[0] = 0;
        return false;
    }
    std::snprintf(fifo_path, sizeof fifo_path, "%.50s/pipe", tmp_dir);
    if (mknod(fifo_path, S_IFIFO | 0600, 0) != 0) {
        why_not = std::string("can't make its named pipe: ") + std::strerror(errno);
        std::perror("Named pipe");
        rmdir(tmp_dir);
        tmp_dir[0] = 0;
        fifo_path[0] = 0;
        return false;
    }
    // The program and the options go in as they are, for the shell to split.
    command = std::string(text(mencoder)) + " " + text(options) + " " + shellWord(text(input)) + " -o " +
              fifo_path;
    return execPlayer();
}

bool MPlayerVideoSource::execPlayer()
{
    MORVANE_ASSERT(data_pipe < 0);
    MORVANE_ASSERT(info_pipe == 0);
    // Not blocking, so that the open does not wait for the writer; not inherited
    // by the decoder, which would otherwise hold its own FIFO open for reading.
    const int fd = open(fifo_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why_not = std::string(fifo_path) + ": " + std::strerror(errno);
        std::perror(fifo_path);
        return false;
    }
    setNonBlocking(fd, false);
    data_pipe = fd;
    info_ended = false;
    data_hup = false;

    if (!player.open(command.c_str(), "r")) {
        why_not = std::string("can't start ") + text(mencoder) + ": " + std::strerror(errno);
        std::perror(command.c_str());
        player.close(true);
        return false;
    }
    info_pipe = player.in;
    setNonBlocking(fileno(info_pipe), true);
    frames_unannounced = false;
    DecoderConsole console;
    bool complete = false;
    for (int c; !complete && (c = consoleChar()) != EOF;) {
        std::fputc(c, stdout); // all the console says while it is waited for is shown
        complete = console.take(char(c));
    }
    int w = 0, h = 0;
    if (!console.announced() && !frames_unannounced) {
        // The decoder ended: it has said why. A movie file it cannot read is the usual reason.
        why_not = unreadableFile(text(input));
        if (why_not.empty())
            why_not = std::string(text(mencoder)) + " ended before its first frame (its messages are above)";
        closePlayer();
        return false;
    }
    if (!console.frameSize(w, h)) {
        why_not = std::string(text(mencoder)) + " did not say the frame size";
        // Ended with a line break, so that what follows (the next source's
        // messages, the list of sources tried) does not run into it.
        std::fputs("Error while reading mencoder output: unable to determine image resolution.\n", stderr);
        closePlayer();
        return false;
    }
    width = w;
    height = h;
    readInfo();
    return true;
}

int MPlayerVideoSource::consoleChar()
{
    for (;;) {
        const int c = std::fgetc(info_pipe);
        if (c != EOF)
            return c;
        if (std::feof(info_pipe)) {
            info_ended = true;
            return EOF;
        }
        std::clearerr(info_pipe); // nothing pending yet, or interrupted
        // The console first: the decoder says the size before it writes a frame.
        pollfd fds[2] = {{fileno(info_pipe), POLLIN, 0}, {data_hup ? -1 : data_pipe, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return EOF;
        if (fds[0].revents)
            continue;
        if (fds[1].revents & POLLIN) {
            // Frames without the awaited texts: waiting longer would only leave
            // the decoder blocked on the full FIFO for ever.
            frames_unannounced = true;
            return EOF;
        }
        if (fds[1].revents)
            data_hup = true;
    }
}

void MPlayerVideoSource::closePlayer()
{
    if (data_pipe >= 0) {
        setNonBlocking(data_pipe, true);
        close(data_pipe);
        data_pipe = -1;
    }
    if (info_pipe) {
        // Also when the size could not be read, while the stream still blocks.
        setNonBlocking(fileno(info_pipe), true);
        readInfo();
        player.close(true);
        info_pipe = 0;
    }
}

void MPlayerVideoSource::readInfo()
{
    if (!info_pipe || info_ended)
        return;
    char buf[80];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, info_pipe);
        if (n > 0)
            std::fwrite(buf, 1, n, stdout);
        if (n < sizeof buf) {
            if (std::feof(info_pipe))
                info_ended = true;
            else
                std::clearerr(info_pipe); // nothing more pending
            return;
        }
    }
}

long MPlayerVideoSource::readData(unsigned char* to, size_t n)
{
    for (;;) {
        readInfo();
        if (!info_ended) {
            // Waits for either pipe, so that a decoder that fills its console
            // while the FIFO is empty never blocks on it.
            pollfd fds[2] = {{data_hup ? -1 : data_pipe, POLLIN, 0}, {fileno(info_pipe), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return -1;
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (!(fds[0].revents & POLLIN))
                data_hup = true;
        }
        // With the console ended, a FIFO that no writer holds reads as empty at once.
        const ssize_t got = read(data_pipe, to, n);
        if (got < 0 && errno == EINTR)
            continue;
        return long(got);
    }
}

bool MPlayerVideoSource::readFrame(cv::Mat& target)
{
    // The stream's rows follow each other without gaps; the image's may not.
    const size_t total = target.total() * 3;
    const size_t row = target.isContinuous() ? total : size_t(target.cols) * 3;
    size_t done = 0;
    while (done < total) {
        const size_t r = done / row, c = done % row;
        const long got = readData(target.ptr(int(r)) + c, row - c);
        if (got < 0) {
            std::printf("read() returned %d\n", int(got));
            playing = false;
            return false;
        }
        if (got > 0) {
            done += size_t(got);
            continue;
        }
        if (frame_count > 0) {
            // The end of the movie: the decoder runs again from its beginning.
            closePlayer();
            if (!execPlayer()) {
                playing = false;
                return false;
            }
            if (width != target.cols || height != target.rows) {
                std::fprintf(stderr, "%s: the decoder's frame size changed when it started again\n", text(input));
                playing = false;
                return false;
            }
            earlier_frames += frame_count;
            frame_count = 0;
            done = 0;
            continue;
        }
        if (info_ended) {
            // The decoder has exited without a frame.
            playing = false;
            return false;
        }
    }
    return true;
}

bool MPlayerVideoSource::getFrame(cv::Mat& dst)
{
    if (!playing)
        return true;
    MORVANE_ASSERT(!dst.empty());
    const bool direct = dst.type() == CV_8UC3 && dst.cols == width && dst.rows == height;
    if (!direct)
        tmp_image.create(height, width, CV_8UC3);
    if (!readFrame(direct ? dst : tmp_image))
        return false;
    if (!direct)
        fitFrame(tmp_image, dst);
    ++frame_count;
    return true;
}

int MPlayerVideoSource::getId()
{
    // Held at the largest int after some years of frames rather than wrapping below.
    const long long id = earlier_frames + frame_count - (playing ? 1 : 0);
    return id < INT_MAX ? int(id) : INT_MAX;
}

void MPlayerVideoSource::getSize(int& w, int& h)
{
    w = width;
    h = height;
}

void MPlayerFactory::registerParameters(ParamSection* section)
{
    addStringParam(section, "mplayer.input", &input, "movie.avi");
    addUseParam(section, "mplayer.use", true);
    addStringParam(section, "mplayer.mencoder", &mencoder, "mencoder");
    addStringParam(section, "mplayer.options", &options, "-ovc raw -of rawvideo -vf format=bgr24 -quiet");
}

std::string MPlayerFactory::describe() const
{
    return std::string("external decoder \"") + text(mencoder) + "\" on \"" + text(input) + "\"";
}

VideoSource* MPlayerFactory::make()
{
    return new MPlayerVideoSource(input, mencoder, options);
}
