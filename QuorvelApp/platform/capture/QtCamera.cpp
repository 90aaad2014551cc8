/*
 * Wraps Qt Multimedia's default camera as a CaptureDevice. Opening builds a QCamera, a
 * QMediaCaptureSession and a QVideoSink, all on the Qt application's thread. start connects the
 * video sink's frame signal directly to the caller's sink, converting each QVideoFrame into a
 * tightly packed BGRA buffer. stop removes that connection and stops the camera, and the
 * destructor stops first, then deletes the three objects on that thread.
 */
#include "QuorvelApp/platform/capture/QtCamera.h"

#include <QCamera>
#include <QCameraDevice>
#include <QCoreApplication>
#include <QImage>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>

#include <cstring>

namespace quorvel {
namespace {

// Qt's multimedia objects live on the application's thread; every call to them goes there.
template <class F>
void onQtThread(F&& work) {
    // app must exist; open and defaultQtCameraDevice check this first. A blocking queued call
    // waits until the work has run, so lambdas may capture locals by reference. Calling it from
    // the app thread itself would block forever, hence the direct call there.
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread())
        work();
    else
        QMetaObject::invokeMethod(app, std::forward<F>(work), Qt::BlockingQueuedConnection);
}

std::shared_ptr<BgraPixelBuffer> toBgra(const QVideoFrame& frame) {
    // ARGB32 is stored B, G, R, A in memory on little-endian machines: exactly BGRA.
    QImage image = frame.toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) return nullptr;
    // Unfilled rows are exactly width * 4 bytes, so each memcpy fills one row. For example, a
    // 640-wide frame copies 2560 bytes per row. Rows are copied one by one because QImage
    // scanlines may carry their own padding.
    auto buffer = std::make_shared<BgraPixelBuffer>(image.width(), image.height(), BgraPixelBuffer::Unfilled{});
    const std::size_t rowBytes = std::size_t(image.width()) * 4;
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(buffer->mutableBytes() + y * buffer->bytesPerRow(), image.constScanLine(y), rowBytes);
    return buffer;
}

class QtCameraSource : public FrameSource {
public:
    explicit QtCameraSource(const QCameraDevice& device) {
        // The call blocks until done, so capturing device by reference is fine.
        onQtThread([&] {
            camera_ = new QCamera(device);
            session_ = new QMediaCaptureSession;
            sink_ = new QVideoSink;
            session_->setCamera(camera_);
            session_->setVideoSink(sink_);
        });
    }

    ~QtCameraSource() override {
        // Stopping first disconnects the frame callback, so no frame reaches the sink while the
        // objects are deleted.
        stop();
        onQtThread([this] {
            // The session refers to the sink and the camera, so it goes first.
            delete session_;
            delete sink_;
            delete camera_;
        });
    }

    // open uses this right after construction to refuse a camera that Qt could not set up.
    bool failed() const { return camera_->error() != QCamera::NoError; }

    bool start(Sink sink) override {
        bool active = false;
        onQtThread([&] {
            // Frames may be signalled on a streaming thread: convert and hand them on right there.
            QObject::connect(
                sink_, &QVideoSink::videoFrameChanged, sink_,
                [sink](const QVideoFrame& frame) {
                    // A frame that cannot be converted into an image is dropped without a call to
                    // the sink.
                    if (auto buffer = toBgra(frame)) sink(SampleBuffer(buffer));
                },
                Qt::DirectConnection);
            camera_->start();
            // start reports false when the camera has set an error by the time start returns.
            active = camera_->error() == QCamera::NoError;
        });
        return active;
    }

    void stop() override {
        onQtThread([this] {
            // Removes every connection to this signal of sink_, not only the one made by start.
            QObject::disconnect(sink_, &QVideoSink::videoFrameChanged, nullptr, nullptr);
            camera_->stop();
        });
    }

private:
    QCamera* camera_ = nullptr;
    QMediaCaptureSession* session_ = nullptr;
    QVideoSink* sink_ = nullptr;
};

class QtCameraDevice : public CaptureDevice {
public:
    explicit QtCameraDevice(QCameraDevice device) : device_(std::move(device)) {}
    std::string localizedName() const override { return device_.description().toStdString(); }
    std::unique_ptr<FrameSource> open(std::string* error) override {
        if (!QCoreApplication::instance()) {
            if (error) *error = "no application object for the camera";
            return nullptr;
        }
        auto source = std::make_unique<QtCameraSource>(device_);
        if (source->failed()) {
            if (error) *error = "cannot open camera " + localizedName();
            return nullptr;
        }
        return source;
    }

private:
    QCameraDevice device_;
};

} // namespace

std::shared_ptr<CaptureDevice> defaultQtCameraDevice() {
    // Without an application object there is no Qt thread to run the camera on.
    if (!QCoreApplication::instance()) return nullptr;
    QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) return nullptr;
    return std::make_shared<QtCameraDevice>(device);
}

} // namespace quorvel
