#include "QuorvelApp/platform/capture/FileCapture.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

bool isImageFile(const fs::path& path) {
    auto ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".ppm" || ext == ".pgm" ||
           ext == ".tif" || ext == ".tiff" || ext == ".webp";
}

// The factor that maps a depth's full range onto 0...255: 16-bit images (PNG, TIFF) use all 65535 levels,
// floating-point ones 0...1. Converting without it would clip nearly every pixel to white.
double scaleTo8Bits(int depth) {
    switch (depth) {
    case CV_16U: return 255.0 / 65535.0;
    case CV_16S: return 255.0 / 32767.0;
    case CV_32F:
    case CV_64F: return 255.0;
    default: return 1.0;
    }
}

// Copies any gray, BGR or BGRA image (8 or 16 bits, or floating point) into a new BGRA pixel buffer.
std::shared_ptr<BgraPixelBuffer> toBgra(const cv::Mat& image) {
    auto buffer = std::make_shared<BgraPixelBuffer>(image.cols, image.rows, BgraPixelBuffer::Unfilled{});
    cv::Mat target(image.rows, image.cols, CV_8UC4, buffer->mutableBytes(), buffer->bytesPerRow());
    cv::Mat source = image;
    if (source.depth() != CV_8U) source.convertTo(source, CV_8U, scaleTo8Bits(source.depth()));
    switch (source.channels()) {
    case 1: cv::cvtColor(source, target, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(source, target, cv::COLOR_BGR2BGRA); break;
    case 4: source.copyTo(target); break;
    default: target.setTo(cv::Scalar::all(0)); break; // no colour layout we know: a black frame
    }
    return buffer;
}

class FileFrameSource : public FrameSource {
public:
    using Pacing = FileCaptureDevice::Pacing;
    FileFrameSource(std::string name, cv::VideoCapture video, double frameRate, Pacing pacing)
        : name_(std::move(name)), video_(std::move(video)), frameRate_(frameRate), pacing_(pacing) {}
    FileFrameSource(std::string name, std::vector<fs::path> images, double frameRate, Pacing pacing)
        : name_(std::move(name)), images_(std::move(images)), frameRate_(frameRate), pacing_(pacing) {}
    ~FileFrameSource() override { stop(); }

    bool start(Sink sink, Lost lost) override {
        if (thread_.joinable()) return false;
        thread_ = std::thread([this, sink = std::move(sink), lost = std::move(lost)] {
            if (run(sink) == Ended::lastFrame) {
                // Like an unplugged camera: whatever a frame had started (a held press) must not outlive it.
                std::fprintf(stderr, "QuorvelApp: file camera: %s has ended\n", name_.c_str());
                if (lost) lost();
            }
        });
        return true;
    }

    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    bool next(cv::Mat& frame) {
        if (images_.empty()) {
            try {
                return video_.read(frame) && !frame.empty();
            } catch (const std::exception&) {
                return false;  // a damaged stream ends the video
            }
        }
        while (index_ < images_.size()) {
            try {
                frame = cv::imread(images_[index_++].string(), cv::IMREAD_UNCHANGED);
            } catch (const std::exception&) {
                frame.release();
            }
            if (!frame.empty()) return true;  // an unreadable file is skipped
        }
        return false;
    }

    enum class Ended { lastFrame, stopped };

    Ended run(const Sink& sink) {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / frameRate_));
        auto due = clock::now();
        cv::Mat frame;
        for (;;) {
            if (!next(frame)) return Ended::lastFrame;
            const SampleBuffer sample(toBgra(frame));
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopping_) return Ended::stopped;
                if (sink(sample) || pacing_ == Pacing::realTime) break;
                // Taken once the analysis of the previous frame is over; look again shortly.
                if (wake_.wait_for(lock, retryInterval, [&] { return stopping_; })) return Ended::stopped;
            }
            // A camera keeps its own clock; with every frame kept, the next comes a period after this one was taken.
            due = (pacing_ == Pacing::everyFrame ? clock::now() : due) + period;
            if (wake_.wait_until(lock, due, [&] { return stopping_; })) return Ended::stopped;
        }
    }

    static constexpr std::chrono::milliseconds retryInterval{2};

    std::string name_;
    cv::VideoCapture video_;
    std::vector<fs::path> images_;
    std::size_t index_ = 0;
    double frameRate_;
    Pacing pacing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

std::unique_ptr<FrameSource> FileCaptureDevice::open(std::string* error) try {
    // Frames are read and converted one at a time on the source's thread, at the camera's pace: OpenCV's
    // worker pool (process-wide, one thread per core) would only spin beside it.
    cv::setNumThreads(1);
    // The detector does not report a camera that cannot be opened; a file camera is a setting someone typed,
    // so its reason goes to standard error once.
    auto fail = [&](std::string message) -> std::unique_ptr<FrameSource> {
        std::fprintf(stderr, "QuorvelApp: file camera: %s\n", message.c_str());
        if (error) *error = std::move(message);
        return nullptr;
    };
    std::error_code ec;
    if (fs::is_directory(path_, ec)) {
        std::vector<fs::path> images;
        // Incrementing with an error code: an entry that cannot be read ends the listing instead of throwing.
        for (fs::directory_iterator entry(path_, ec), end; !ec && entry != end; entry.increment(ec))
            if (entry->is_regular_file(ec) && isImageFile(entry->path())) images.push_back(entry->path());
        if (images.empty()) return fail("no images in " + path_);
        std::sort(images.begin(), images.end());
        return std::make_unique<FileFrameSource>(path_, std::move(images), imageFolderFrameRate, pacing_);
    }
    if (!fs::exists(path_, ec)) return fail("no such file: " + path_);
    // A FIFO or a device would block or never end.
    if (!fs::is_regular_file(path_, ec)) return fail(path_ + " is neither a video file nor an image folder");
    cv::VideoCapture video(path_);
    if (!video.isOpened()) return fail("cannot read video " + path_);
    double rate = video.get(cv::CAP_PROP_FPS);
    if (!std::isfinite(rate) || rate <= 0 || rate > 1000) rate = imageFolderFrameRate;
    return std::make_unique<FileFrameSource>(path_, std::move(video), rate, pacing_);
} catch (const std::exception& exception) {
    std::fprintf(stderr, "QuorvelApp: file camera: cannot read %s: %s\n", path_.c_str(), exception.what());
    if (error) *error = "cannot read " + path_ + ": " + exception.what();
    return nullptr;
}

} // namespace quorvel
