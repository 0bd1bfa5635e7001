// The descriptor file when things go wrong: it cannot be opened, a write
// does not land, a track's links outgrow 32 bits, a keypoint has no valid
// descriptor. Whatever happens the file holds whole records only.
#include "qtmorvane/testing/qtmorvane_program.h"

#include "morvane/descfile.h"
#include "morvane/le_io.h"

#include <signal.h>
#include <sys/resource.h>

#include <opencv2/imgproc.hpp>

#include <climits>

namespace {

using morvane_test::VSViewTest;

const cv::Size small(384, 288);
const long long record_size = (long long)morvane::descriptor_record_size;

long long file_size(const std::string& path)
{
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : (long long)n;
}

std::vector<int32_t> links_from(const std::string& path, long long from)
{
    morvane::file_ptr f(std::fopen(path.c_str(), "rb"));
    std::vector<int32_t> links;
    if (!f || std::fseek(f.get(), long(from), SEEK_SET) != 0)
        return links;
    std::vector<unsigned char> rec(morvane::descriptor_record_size);
    while (std::fread(rec.data(), 1, rec.size(), f.get()) == rec.size())
        links.push_back(morvane::load_le<int32_t>(rec.data()));
    return links;
}

TEST_F(VSViewTest, a_file_that_cannot_be_opened_is_said_once_and_tried_again)
{
    open(morvane_test::movie_frames("vtest.avi", 6, small));
    view->descriptor_file_name = "missing/points.dat";
    view->record_descriptors = true;
    testing::internal::CaptureStderr();
    ticks(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "missing/points.dat: can't open for appending: No such file or directory\n");
    EXPECT_TRUE(view->record_descriptors);
    std::filesystem::create_directory(dir.path("missing"));
    ticks(1);
    EXPECT_GT(file_size(dir.path("missing/points.dat")), 100 * record_size);
}

TEST_F(VSViewTest, a_write_that_does_not_land_leaves_whole_records_and_stops_the_recording)
{
    open(morvane_test::movie_frames("vtest.avi", 12, small));
    view->record_descriptors = true;
    // Room for a few frames' records and part of one more.
    const rlim_t limit = rlim_t(1000 * record_size + 500);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    lim.rlim_cur = limit;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8 && view->record_descriptors; ++i)
        ticks(1);
    const std::string errors = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ(errors, "descriptors.dat: File too large; recording stopped\n");
    EXPECT_FALSE(view->record_descriptors);
    const long long kept = file_size(dir.path("descriptors.dat"));
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, (long long)limit);
    EXPECT_EQ(kept % record_size, 0);
    ticks(1);
    EXPECT_EQ(file_size(dir.path("descriptors.dat")), kept);

    // Switched on again, it goes on after the last whole record.
    view->record_descriptors = true;
    ticks(1);
    const long long more = file_size(dir.path("descriptors.dat"));
    EXPECT_GT(more, kept);
    EXPECT_EQ(more % record_size, 0);
    for (int32_t link : links_from(dir.path("descriptors.dat"), 0))
        ASSERT_EQ(link, -1);
}

TEST_F(VSViewTest, track_links_past_the_32_bit_range_stop_the_recording_instead_of_turning_negative)
{
    // An earlier file just short of 2 GiB, without its data on the disk: the
    // second record of a track still fits, the third could not be linked to.
    const long long start = (INT_MAX / record_size - 1) * record_size;
    {
        morvane::file_ptr f(std::fopen(dir.path("descriptors.dat").c_str(), "wb"));
        ASSERT_TRUE(f);
    }
    std::filesystem::resize_file(dir.path("descriptors.dat"), std::uintmax_t(start));
    open(morvane_test::movie_frames("vtest.avi", 40, small));
    view->record_tracks = true;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40 && view->record_tracks; ++i)
        ticks(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "descriptors.dat: past 2 GiB, a track's links no longer fit in 32 bits; recording stopped\n");
    EXPECT_FALSE(view->record_tracks);
    // The tick's records are gone, none with a link that wrapped.
    EXPECT_EQ(file_size(dir.path("descriptors.dat")), start);
}

TEST_F(VSViewTest, a_keypoint_without_a_valid_descriptor_is_left_out_and_its_track_still_linked)
{
    const std::vector<cv::Mat> frames = morvane_test::movie_frames("vtest.avi", 12, small);
    open(frames);
    ticks(8);
    std::vector<pyr_keypoint*> kps = keypoints();
    ASSERT_GT(kps.size(), 10u);
    kps[0]->descriptor.total = 0;
    kps[1]->descriptor.total = 0;
    testing::internal::CaptureStdout();
    view->save_descriptors(view->newest_frame());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "save_descriptors: total==0!\nsave_descriptors: total==0!\n");
    std::vector<int32_t> links = links_from(dir.path("descriptors.dat"), 0);
    EXPECT_EQ(links.size(), kps.size() - 2);

    // One more frame without the clean-up of a tick: the tracks that ended a
    // frame ago are still there. One of 4 or more gets an invalid keypoint in
    // its middle.
    cv::Mat grey;
    cv::cvtColor(frames[8], grey, cv::COLOR_BGR2GRAY);
    ASSERT_NE(view->tracker->process_frame(grey), nullptr);
    tkeypoint* ended = nullptr;
    for (bucket2d<tkeypoint>::iterator it = view->tracker->get_nth_frame(2)->points.begin(); !it.end(); ++it)
        if (!it.elem()->matches.next && it.elem()->track_is_longer(4) && !ended)
            ended = it.elem();
    ASSERT_NE(ended, nullptr);
    static_cast<pyr_keypoint*>(ended->matches.prev)->descriptor.total = 0;
    const long long before = file_size(dir.path("descriptors.dat"));
    testing::internal::CaptureStdout();
    view->save_tracks();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("save_descriptors: total==0!\n"), std::string::npos);
    links = links_from(dir.path("descriptors.dat"), before);
    ASSERT_GE(links.size(), size_t(ended->track->length - 1));
    // Newest first: -1, then each record points at the one written before it.
    EXPECT_EQ(links[0], -1);
    for (int i = 1; i < ended->track->length - 1; ++i)
        EXPECT_EQ(links[size_t(i)], int32_t(before + (i - 1) * record_size)) << i;
}

}
