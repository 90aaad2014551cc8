// Which of a camera's formats is captured: the smallest raw one of at least 640x480 at 30 frames/s, else
// the same over MJPEG, else the first raw or MJPEG format; never one larger than 1920x1080.
#include "QuorvelApp/platform/capture/CameraFormat.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// offered is a GStreamer caps string, and chosen is the expected description. preferred is true in
// the cases meeting the at-least-VGA-at-30 rule and false for the fallbacks.
struct Case {
    const char* name;
    const char* offered;
    const char* chosen;  // the description, or "" for nothing usable
    bool jpeg;
    bool preferred;
};

class CameraFormatTest : public ::testing::TestWithParam<Case> {
protected:
    // GStreamer is initialised once for the suite, before any caps string is parsed.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(CameraFormatTest, ChoosesByTheRule) {
    const Case& c = GetParam();
    GstCaps* offered = gst_caps_from_string(c.offered);
    ASSERT_TRUE(offered) << c.offered;
    CameraFormat format = chooseCameraFormat(offered);
    gst_caps_unref(offered);
    // An empty expected description means no usable format, which shows as null caps.
    if (!*c.chosen) {
        EXPECT_EQ(format.caps, nullptr) << format.description;
        return;
    }
    ASSERT_NE(format.caps, nullptr);
    // Ranges and lists come back pinned to single values, as the RangesArePinnedToVgaAt30 and
    // RateListPicks30 cases check.
    EXPECT_TRUE(gst_caps_is_fixed(format.caps));
    EXPECT_EQ(format.description, c.chosen);
    EXPECT_EQ(format.jpeg, c.jpeg);
    EXPECT_EQ(format.preferred, c.preferred);
}

// "EMPTY" is GStreamer's string for caps with no structures. In the DMABuf case the DMA-memory
// structure is passed over, and the 15 fps YUY2 is taken as the fallback with preferred false.
const Case kCases[] = {
    {"SmallestRawAtLeastVgaAt30", "video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1; "
     "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1; video/x-raw,format=YUY2,width=320,height=240,framerate=30/1",
     "YUY2 640x480 at 30/1", false, true},
    {"RawTooSlowGivesWayToMjpeg", "video/x-raw,format=YUY2,width=1280,height=720,framerate=10/1; "
     "image/jpeg,width=1280,height=720,framerate=30/1",
     "MJPEG 1280x720 at 30/1", true, true},
    {"RawBeatsMjpegWhenBothQualify", "image/jpeg,width=640,height=480,framerate=30/1; "
     "video/x-raw,format=NV12,width=800,height=600,framerate=30/1",
     "NV12 800x600 at 30/1", false, true},
    {"RangesArePinnedToVgaAt30", "video/x-raw,format=YUY2,width=[160,1920],height=[120,1080],framerate=[1/1,60/1]",
     "YUY2 640x480 at 30/1", false, true},
    {"RateListPicks30", "video/x-raw,format=YUY2,width=640,height=480,framerate={ 60/1, 30/1, 15/1 }",
     "YUY2 640x480 at 30/1", false, true},
    {"NothingQualifiesTakesTheFirstThatFits", "video/x-raw,format=GRAY8,width=10000,height=10000,framerate=30/1; "
     "video/x-raw,format=GRAY8,width=1,height=1,framerate=30/1",
     "GRAY8 1x1 at 30/1", false, false},
    {"LargerThan1080pIsNeverTaken", "video/x-raw,format=YUY2,width=3840,height=2160,framerate=30/1", "", false, false},
    {"OnlyCompressedStreams", "video/x-h264,width=640,height=480,framerate=30/1", "", false, false},
    {"NothingOffered", "EMPTY", "", false, false},
    {"DmaBuffersAreSkipped", "video/x-raw(memory:DMABuf),format=NV12,width=640,height=480,framerate=30/1; "
     "video/x-raw,format=YUY2,width=640,height=480,framerate=15/1",
     "YUY2 640x480 at 15/1", false, false},
};

// Each instance is named after its Case, e.g.
// Formats/CameraFormatTest.ChoosesByTheRule/NothingOffered.
INSTANTIATE_TEST_SUITE_P(Formats, CameraFormatTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace quorvel
