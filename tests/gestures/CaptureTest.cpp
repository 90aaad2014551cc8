// Camera capture: late frames dropped rather than queued, sessions, the file and image-folder cameras, and
// how the default device is chosen.
#include "QuorvelApp/platform/capture/Capture.h"
#include "QuorvelApp/platform/capture/FileCapture.h"
#include "QuorvelApp/platform/capture/MemoryCapture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A delegate that can hold the video queue busy and records what it got.
class GateDelegate : public CaptureVideoDataOutputSampleBufferDelegate {
public:
    // Runs on the delegate's queue. It records the frame's width, row stride and sample, wakes any
    // waiter, then blocks while open is false, which keeps the queue busy so that later frames
    // find it occupied. The wait releases the mutex, so release can open the gate.
    void captureOutput(CaptureOutput&, const SampleBuffer& sample, CaptureConnection&) override {
        std::unique_lock lock(mutex);
        widths.push_back(sample.imageBuffer() ? sample.imageBuffer()->width() : 0);
        formats.push_back(sample.imageBuffer() ? sample.imageBuffer()->bytesPerRow() : 0);
        samples.push_back(sample);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void captureOutputLostCamera(CaptureOutput&) override {
        std::lock_guard lock(mutex);
        // Records how many frames had arrived when the loss came, so a test can check the loss was
        // ordered after them.
        losses.push_back(widths.size());
        changed.notify_all();
    }
    bool waitForLoss(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return !losses.empty(); });
    }
    // Waits until at least count frames have been recorded, or the limit passes.
    bool waitFor(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return widths.size() >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    // Starts open, so only a test that sets it to false holds the queue.
    bool open = true;
    std::vector<std::size_t> widths;
    std::vector<std::size_t> formats;
    std::vector<SampleBuffer> samples;
    std::vector<std::size_t> losses;  // frames seen before each loss
};

// A frame 2 rows high, told apart from the others by its width.
SampleBuffer frameOfWidth(std::size_t width) { return SampleBuffer(std::make_shared<BgraPixelBuffer>(width, 2)); }

// A memory camera wired through an input, a running session and an output to the gate delegate on
// its own serial queue.
struct Wired {
    std::shared_ptr<MemoryCaptureDevice> camera = std::make_shared<MemoryCaptureDevice>();
    std::shared_ptr<GateDelegate> delegate = std::make_shared<GateDelegate>();
    std::shared_ptr<CaptureVideoDataOutput> output = std::make_shared<CaptureVideoDataOutput>();
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.video");
    CaptureSession session;

    explicit Wired(bool discardLate) {
        // Decides whether frames pushed while the queue is busy are dropped or queued.
        output->setAlwaysDiscardsLateVideoFrames(discardLate);
        output->setSampleBufferDelegate(delegate, queue);
        auto input = CaptureDeviceInput::initWithDevice(camera, nullptr);
        session.addInput(input);
        session.addOutput(output);
        session.startRunning();
    }
    ~Wired() {
        // Opens the gate so that a captureOutput still waiting can return before the members are
        // destroyed. A test may already have reset the delegate.
        if (delegate) delegate->release();
    }
};

TEST(CaptureTest, AFrameArrivingWhileTheQueueIsBusyIsDroppedNotQueued) {
    Wired w(true);
    w.delegate->open = false;
    ASSERT_TRUE(w.camera->push(frameOfWidth(1)));
    // Frame 1 is now blocked in the delegate, so frames 2 and 3 find the queue busy and are
    // dropped.
    ASSERT_TRUE(w.delegate->waitFor(1));
    w.camera->push(frameOfWidth(2));
    w.camera->push(frameOfWidth(3));
    EXPECT_EQ(w.output->droppedFrames(), 2u);
    w.delegate->release();
    // Waits until frame 1 has left the queue, so frame 4 reaches an idle queue and is delivered.
    w.queue->sync([] {});
    w.camera->push(frameOfWidth(4));
    ASSERT_TRUE(w.delegate->waitFor(2));
    w.queue->sync([] {});
    EXPECT_EQ(w.delegate->widths, (std::vector<std::size_t>{1, 4}));
    EXPECT_EQ(w.output->deliveredFrames(), 2u);
}

TEST(CaptureTest, WithoutDiscardingLateFramesTheyQueueUp) {
    Wired w(false);
    w.delegate->open = false;
    w.camera->push(frameOfWidth(1));
    ASSERT_TRUE(w.delegate->waitFor(1));
    // With discarding off, frame 2 waits behind the blocked frame 1 and is delivered after
    // release.
    w.camera->push(frameOfWidth(2));
    w.delegate->release();
    ASSERT_TRUE(w.delegate->waitFor(2));
    EXPECT_EQ(w.output->droppedFrames(), 0u);
}

TEST(CaptureTest, FramesForADelegateThatIsGoneAreDropped) {
    Wired w(true);
    // Drops the test's reference to the delegate before any frame is pushed.
    w.delegate.reset();
    w.camera->push(frameOfWidth(1));
    EXPECT_EQ(w.output->droppedFrames(), 1u);
}

TEST(CaptureTest, ASessionMissingAPieceRunsAndDeliversNothing) {
    auto camera = std::make_shared<MemoryCaptureDevice>();
    CaptureSession session;
    // The session has an input but no output, and the camera is never started.
    session.addInput(CaptureDeviceInput::initWithDevice(camera, nullptr));
    session.startRunning();
    EXPECT_TRUE(session.isRunning());
    EXPECT_EQ(camera->startCount(), 0);
    // A second input for the same camera is refused.
    EXPECT_FALSE(session.canAddInput(CaptureDeviceInput::initWithDevice(camera, nullptr)));
}

TEST(CaptureTest, StoppingTheSessionStopsTheSource) {
    Wired w(true);
    EXPECT_TRUE(w.camera->running());
    w.session.stopRunning();
    EXPECT_FALSE(w.camera->running());
    // A stopped camera refuses frames.
    EXPECT_FALSE(w.camera->push(frameOfWidth(1)));
}

TEST(CaptureTest, ALostCameraReachesTheDelegateOnItsQueueAfterTheFramesBeforeIt) {
    Wired w(false);
    w.delegate->open = false;
    ASSERT_TRUE(w.camera->push(frameOfWidth(1)));
    ASSERT_TRUE(w.delegate->waitFor(1));
    // Frame 2 and then the loss queue up behind frame 1, which is holding the queue.
    ASSERT_TRUE(w.camera->push(frameOfWidth(2)));
    ASSERT_TRUE(w.camera->loseCamera());
    EXPECT_TRUE(w.delegate->losses.empty());  // the queue is still busy with the first frame
    w.delegate->release();
    ASSERT_TRUE(w.delegate->waitForLoss());
    // The loss arrives after both frames: two had been delivered when it came.
    EXPECT_EQ(w.delegate->losses, std::vector<std::size_t>{2});
    w.session.stopRunning();
    // Once the session has stopped, loseCamera reports false.
    EXPECT_FALSE(w.camera->loseCamera());
}

TEST(CaptureTest, ADeviceThatCannotOpenGivesNoInputAndSaysWhy) {
    auto camera = std::make_shared<MemoryCaptureDevice>();
    // A nonempty openError makes opening fail with that text.
    camera->openError = "device busy";
    std::string error;
    EXPECT_FALSE(CaptureDeviceInput::initWithDevice(camera, &error));
    EXPECT_EQ(error, "device busy");
    // A null device also yields no input.
    EXPECT_FALSE(CaptureDeviceInput::initWithDevice(nullptr, &error));
}

class FileCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is named by process id so that test processes running at once get separate
        // folders. It is removed first in case an earlier run left it behind.
        folder = fs::temp_directory_path() / ("quorvel-capture-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // A 3x2 image of one colour, as binary PPM.
    void writePpm(const std::string& name, unsigned char r, unsigned char g, unsigned char b) {
        std::ofstream out(folder / name, std::ios::binary);
        // P6 header: width 3, height 2, maximum 255, followed by six RGB triples.
        out << "P6\n3 2\n255\n";
        for (int i = 0; i < 6; ++i) out.put(char(r)).put(char(g)).put(char(b));
    }

    fs::path folder;
};

TEST_F(FileCaptureTest, AnImageFolderPlaysItsImagesInNameOrderAsBgra) {
    writePpm("b.ppm", 10, 20, 30);
    writePpm("a.ppm", 200, 100, 50);
    // A file that is not an image is skipped.
    std::ofstream(folder / "notes.txt") << "not an image";
    auto device = std::make_shared<FileCaptureDevice>(folder.string());
    Wired w(false);
    w.session.stopRunning();  // only borrow its output and delegate
    CaptureSession session;
    session.addInput(CaptureDeviceInput::initWithDevice(device, nullptr));
    session.addOutput(w.output);
    session.startRunning();
    ASSERT_TRUE(w.delegate->waitFor(2));
    session.stopRunning();
    w.queue->sync([] {});
    ASSERT_EQ(w.delegate->samples.size(), 2u);
    // BGRA order: a.ppm (200, 100, 50) comes first as 50, 100, 200 with opaque alpha, then b.ppm.
    const std::uint8_t expected[2][4] = {{50, 100, 200, 255}, {30, 20, 10, 255}};
    for (int i = 0; i < 2; ++i) {
        PixelBuffer* pixels = w.delegate->samples[i].imageBuffer();
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width(), 3u);
        EXPECT_EQ(pixels->height(), 2u);
        pixels->lockBaseAddress(PixelBufferLockFlags::readOnly);
        const std::uint8_t* p = pixels->baseAddress() + pixels->bytesPerRow() + 8;  // last pixel
        EXPECT_EQ(std::vector<int>(p, p + 4), std::vector<int>(expected[i], expected[i] + 4));
        pixels->unlockBaseAddress(PixelBufferLockFlags::readOnly);
    }
}

TEST_F(FileCaptureTest, AFolderAtItsEndReportsTheCameraLostOnce) {
    writePpm("a.ppm", 1, 2, 3);
    writePpm("b.ppm", 4, 5, 6);
    Wired w(false);
    w.session.stopRunning();
    CaptureSession session;
    session.addInput(CaptureDeviceInput::initWithDevice(std::make_shared<FileCaptureDevice>(folder.string()), nullptr));
    session.addOutput(w.output);
    session.startRunning();
    ASSERT_TRUE(w.delegate->waitForLoss());
    session.stopRunning();
    w.queue->sync([] {});
    // One loss, after both images had been delivered.
    EXPECT_EQ(w.delegate->losses, std::vector<std::size_t>{2});
}

TEST_F(FileCaptureTest, StoppingAFileCameraIsNoLoss) {
    // A hundred frames, so the session stops long before the folder runs out.
    for (int i = 0; i < 100; ++i) writePpm("f" + std::to_string(1000 + i) + ".ppm", 1, 2, 3);
    Wired w(false);
    w.session.stopRunning();
    CaptureSession session;
    session.addInput(CaptureDeviceInput::initWithDevice(std::make_shared<FileCaptureDevice>(folder.string()), nullptr));
    session.addOutput(w.output);
    session.startRunning();
    ASSERT_TRUE(w.delegate->waitFor(2));
    session.stopRunning();
    w.queue->sync([] {});
    EXPECT_TRUE(w.delegate->losses.empty());
}

// 16-bit images (PNG, TIFF, PPM with a 65535 maximum) use the whole 16-bit range: it maps onto 8 bits.
TEST_F(FileCaptureTest, SixteenBitImagesKeepTheirBrightness) {
    {
        std::ofstream out(folder / "deep.ppm", std::ios::binary);
        // Each sample is two big-endian bytes under a 65535 maximum.
        out << "P6\n3 2\n65535\n";
        for (int i = 0; i < 6; ++i)
            for (unsigned value : {20000u, 40000u, 60000u}) out.put(char(value >> 8)).put(char(value & 0xFF));
    }
    Wired w(false);
    w.session.stopRunning();
    CaptureSession session;
    session.addInput(CaptureDeviceInput::initWithDevice(std::make_shared<FileCaptureDevice>(folder.string()), nullptr));
    session.addOutput(w.output);
    session.startRunning();
    ASSERT_TRUE(w.delegate->waitFor(1));
    session.stopRunning();
    w.queue->sync([] {});
    PixelBuffer* pixels = w.delegate->samples.front().imageBuffer();
    ASSERT_TRUE(pixels);
    pixels->lockBaseAddress(PixelBufferLockFlags::readOnly);
    const std::uint8_t* p = pixels->baseAddress();
    // Scaled to 8 bits with rounding: 60000 * 255 / 65535 ≈ 233.4 gives 233, 40000 gives 155.6,
    // rounded to 156, and 20000 gives 77.8, rounded to 78.
    const std::vector<int> bgra(p, p + 4);
    pixels->unlockBaseAddress(PixelBufferLockFlags::readOnly);
    // 60000, 40000 and 20000 of 65535, as blue, green, red and opaque alpha.
    EXPECT_EQ(bgra, (std::vector<int>{233, 156, 78, 255}));
}

TEST_F(FileCaptureTest, PathsThatAreNeitherVideosNorFoldersAreRefusedWithAReason) {
    const auto fifo = (folder / "camera.fifo").string();
    // Creates a FIFO in the test folder: a path that exists but is neither a regular file nor a
    // folder.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    EXPECT_FALSE(FileCaptureDevice(fifo).open(&error));  // returns at once: a FIFO is never opened
    EXPECT_NE(error.find(fifo), std::string::npos) << error;
    EXPECT_NE(error.find("neither a video file nor an image folder"), std::string::npos) << error;
}

// Five images, told apart by their widths, played into an output that drops late frames while the first one
// holds the video queue: the camera-like pacing loses the frames that came meanwhile, the every-frame pacing
// offers each one again until it is taken.
TEST_F(FileCaptureTest, EveryFramePacingLosesNoFrameToASlowAnalysis) {
    for (std::size_t width = 1; width <= 5; ++width) {
        std::ofstream out(folder / ("frame" + std::to_string(width) + ".ppm"), std::ios::binary);
        // Each frame is a single row of its own width, all one grey, and the names sort from
        // frame1 to frame5.
        out << "P6\n" << width << " 1\n255\n" << std::string(3 * width, '\x40');
    }
    struct Case {
        FileCaptureDevice::Pacing pacing;
        std::vector<std::size_t> analysed;
    };
    for (const Case& c : {Case{FileCaptureDevice::Pacing::realTime, {1}},
                          Case{FileCaptureDevice::Pacing::everyFrame, {1, 2, 3, 4, 5}}}) {
        SCOPED_TRACE(c.pacing == FileCaptureDevice::Pacing::realTime ? "real time" : "every frame");
        Wired w(true);
        w.session.stopRunning();  // only borrow its output, queue and delegate
        w.delegate->open = false;
        CaptureSession session;
        session.addInput(
            CaptureDeviceInput::initWithDevice(std::make_shared<FileCaptureDevice>(folder.string(), c.pacing), nullptr));
        session.addOutput(w.output);
        session.startRunning();
        ASSERT_TRUE(w.delegate->waitFor(1));
        // Hold the first frame until the camera has met the busy queue: every later frame in real time, the
        // second one at least once when every frame is kept.
        const std::uint64_t refusals = c.pacing == FileCaptureDevice::Pacing::realTime ? 4 : 1;
        // Polls once per millisecond, for up to 60 seconds, until enough frames have been refused.
        for (int i = 0; i < 60000 && w.output->droppedFrames() < refusals; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(w.output->droppedFrames(), refusals);
        w.delegate->release();
        ASSERT_TRUE(w.delegate->waitFor(c.analysed.size(), std::chrono::seconds(60)));
        if (c.pacing == FileCaptureDevice::Pacing::realTime) {
            // Only real-time pacing has an exact count: each of the four frames after the first
            // was refused.
            EXPECT_EQ(w.output->droppedFrames(), 4u);
        }
        session.stopRunning();
        w.queue->sync([] {});
        // Real time keeps only the first frame, while every-frame pacing delivers all five in
        // order.
        EXPECT_EQ(w.delegate->widths, c.analysed);
    }
}

TEST_F(FileCaptureTest, MissingFilesAndEmptyFoldersCannotBeOpened) {
    std::string error;
    EXPECT_FALSE(FileCaptureDevice(folder.string()).open(&error));
    // An empty folder is refused as having no images.
    EXPECT_NE(error.find("no images"), std::string::npos);
    EXPECT_FALSE(FileCaptureDevice((folder / "absent.avi").string()).open(&error));
    std::ofstream(folder / "junk.avi") << "not a video";
    // A file with a video name but no video content is refused too.
    EXPECT_FALSE(FileCaptureDevice((folder / "junk.avi").string()).open(&error));
}

TEST_F(FileCaptureTest, AVideoFilePlaysItsFramesAsBgra) {
    const char* media = std::getenv("QUORVEL_MEDIA");
    const fs::path video = fs::path(media ? media : ".media") / "Megamind.avi";
    // Skips rather than fails when the media folder lacks the clip.
    if (!fs::exists(video)) GTEST_SKIP() << "test media missing: " << video;
    Wired w(true);
    CaptureSession session;
    session.addInput(CaptureDeviceInput::initWithDevice(std::make_shared<FileCaptureDevice>(video.string()), nullptr));
    session.addOutput(w.output);
    session.startRunning();
    ASSERT_TRUE(w.delegate->waitFor(3));
    session.stopRunning();
    w.queue->sync([] {});
    EXPECT_EQ(w.delegate->widths.front(), 720u);
    // Rows hold at least 4 bytes per pixel and may be longer.
    EXPECT_GE(w.delegate->formats.front(), 720u * 4);
}

std::size_t threadsOfThisProcess() {
    std::error_code error;
    std::size_t count = 0;
    // Counts the entries under /proc/self/task, one per thread on Linux. An error ends the count
    // with what has been seen so far.
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

// Frames are read and converted one at a time on the source's own thread: once it has stopped, no pool of
// image-processing workers is left behind (CTest runs this case in a process of its own).
TEST_F(FileCaptureTest, PlayingAFolderLeavesNoThreadsBehind) {
    for (const char* name : {"a.ppm", "b.ppm", "c.ppm"}) {
        std::ofstream out(folder / name, std::ios::binary);
        // Three 1280x720 grey frames.
        out << "P6\n1280 720\n255\n" << std::string(1280 * 720 * 3, '\x40');
    }
    Wired w(false);
    w.session.stopRunning();  // only borrow its output and delegate
    // Taken before the file source starts, so any thread it leaves behind would raise the count.
    const std::size_t before = threadsOfThisProcess();
    CaptureSession session;
    session.addInput(CaptureDeviceInput::initWithDevice(std::make_shared<FileCaptureDevice>(folder.string()), nullptr));
    session.addOutput(w.output);
    session.startRunning();
    ASSERT_TRUE(w.delegate->waitFor(3));
    session.stopRunning();
    w.queue->sync([] {});
    EXPECT_EQ(w.delegate->widths, (std::vector<std::size_t>{1280, 1280, 1280}));
    EXPECT_LE(threadsOfThisProcess(), before);
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Keeps the old value, if any, to put back on destruction. A null value unsets the
        // variable for the scope.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Restores the old value, or unsets the variable if there was none.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DefaultCameraTest, TheEnvironmentChoosesNoneAFileOrTheWatchedDefaultCamera) {
    {
        ScopedEnv env("QUORVEL_CAMERA", "none");
        // The value none turns the camera off, so there is no device.
        EXPECT_FALSE(CaptureDevice::defaultDeviceWithMediaType(MediaType::video));
    }
    {
        ScopedEnv env("QUORVEL_CAMERA", "/some/video.avi");
        auto device = CaptureDevice::defaultDeviceWithMediaType(MediaType::video);
        ASSERT_TRUE(device);
        // Any other value is taken as a file path and becomes the device's name.
        EXPECT_EQ(device->localizedName(), "/some/video.avi");
    }
    {
        // Whatever camera GStreamer offers, now or once one is plugged in: a device even with none yet.
        ScopedEnv env("QUORVEL_CAMERA", nullptr);
        auto device = CaptureDevice::defaultDeviceWithMediaType(MediaType::video);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->localizedName(), "Default camera");
    }
}

} // namespace
} // namespace quorvel
