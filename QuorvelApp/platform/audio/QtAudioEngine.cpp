/*
 * Captures the default audio input with Qt Multimedia and hands fixed-size float buffers to a
 * TapThread. The constructor picks the device and format once. start() runs a QThread, moves a
 * CaptureWorker onto it and opens the source there with a blocking queued call, so open errors
 * come back to the caller at once. The worker turns each batch of bytes into per-channel floats,
 * cuts them into buffers of the tap's frame count and pushes them into a shared BufferQueue. The
 * TapThread's produce function pops them and delivers them in order.
 */
#include "QuorvelApp/platform/audio/QtAudioEngine.h"

#include "QuorvelApp/platform/audio/TapThread.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quorvel {
namespace {

// Buffers travel from the Qt capture thread to the tap thread through this queue.
struct BufferQueue {
    std::mutex mutex;
    std::condition_variable ready;
    // Each entry is one buffer of exactly the tap's frame count, with the position of its first
    // frame; guarded by `mutex` and signalled through `ready` after each push.
    std::deque<std::pair<AudioPCMBuffer, AudioTime>> items;
};

// Lives on the capture thread: reads what the source has, cuts it into buffers of `frames` frames.
class CaptureWorker : public QObject {
public:
    // Runs on the capture thread, called from start() through a blocking queued call. On failure
    // the source is deleted and the error's text is returned, leaving the worker with no source to
    // stop.
    std::optional<AudioError> open(const QAudioDevice& device, const QAudioFormat& format, std::uint32_t frames,
                                   std::shared_ptr<BufferQueue> queue) {
        format_ = format;
        frames_ = frames;
        queue_ = std::move(queue);
        // One sample list per channel, created before any read so that read() can rely on the
        // count.
        pending_.assign(static_cast<std::size_t>(format.channelCount()), {});
        // Created on the capture thread with the worker as parent, so its signals and reads stay
        // on that thread.
        source_ = new QAudioSource(device, format, this);
        io_ = source_->start();
        if (!io_ || source_->error() != QAudio::NoError) {
            auto error = describe(source_->error());
            delete source_;
            source_ = nullptr;
            return AudioError{error};
        }
        // readyRead fires on the capture thread, and each call drains all the bytes the device has
        // at that moment.
        QObject::connect(io_, &QIODevice::readyRead, this, [this] { read(); });
        return std::nullopt;
    }

    // Called on the capture thread from shutDownCapture(). Clearing io_ makes a read() that
    // arrives later return at once.
    void close() {
        if (source_) source_->stop();
        delete source_;
        source_ = nullptr;
        io_ = nullptr;
    }

private:
    // NoError is reached when start() gave no device without reporting an error; it falls to the
    // generic message.
    static std::string describe(QAudio::Error error) {
        switch (error) {
        case QAudio::OpenError: return "The audio input device could not be opened";
        case QAudio::IOError: return "An error occurred while reading from the audio input device";
        case QAudio::UnderrunError: return "The audio input device did not deliver data";
        case QAudio::FatalError: return "A fatal error occurred in the audio input device";
        case QAudio::NoError: break;
        }
        return "The audio input could not be started";
    }

    // Bytes that do not make a whole frame stay in `carry_` for the next call. For example, with
    // stereo 32-bit floats (8-byte frames) and 20 bytes in hand, two frames are decoded and 4
    // bytes are kept.
    void read() {
        if (!io_) return;
        const QByteArray bytes = io_->readAll();
        const int frameBytes = format_.bytesPerFrame();
        const int sampleBytes = format_.bytesPerSample();
        const auto channels = pending_.size();
        if (frameBytes <= 0 || channels == 0) return;
        carry_.append(bytes);
        const qsizetype frames = carry_.size() / frameBytes;
        const char* data = carry_.constData();
        for (qsizetype frame = 0; frame < frames; ++frame)
            for (std::size_t channel = 0; channel < channels; ++channel) {
                const char* sample = data + frame * frameBytes + static_cast<qsizetype>(channel) * sampleBytes;
                // normalizedSampleValue converts one sample of the format's type to a float, so a
                // fallback format that is not float still yields floats.
                pending_[channel].push_back(format_.normalizedSampleValue(sample));
            }
        carry_.remove(0, frames * frameBytes);
        // All channel lists grow together, so the first one's length stands for all of them. With
        // frames_ at 4096 and 10000 frames pending, two buffers go out and 1808 frames wait.
        while (pending_.front().size() >= frames_) {
            std::vector<std::vector<float>> buffer(channels);
            for (std::size_t channel = 0; channel < channels; ++channel) {
                auto& samples = pending_[channel];
                buffer[channel].assign(samples.begin(), samples.begin() + frames_);
                samples.erase(samples.begin(), samples.begin() + frames_);
            }
            {
                std::lock_guard lock(queue_->mutex);
                // The time stamp is the number of frames handed out before this buffer.
                queue_->items.emplace_back(AudioPCMBuffer::floats(std::move(buffer)), AudioTime{captured_});
            }
            // Notified after the lock is released, so the woken tap thread can take the mutex at
            // once.
            queue_->ready.notify_one();
            captured_ += frames_;
        }
    }

    QAudioFormat format_;
    std::uint32_t frames_ = 4096;
    std::shared_ptr<BufferQueue> queue_;
    QAudioSource* source_ = nullptr;
    QIODevice* io_ = nullptr;
    QByteArray carry_;
    std::vector<std::vector<float>> pending_;
    // Starts at 0 for each worker, and start() makes a new worker each time.
    std::uint64_t captured_ = 0;
};

} // namespace

// `mutex` guards bufferSize, block and tap. `thread` and `worker` exist only from a start() that
// succeeded until the next stop().
struct QtAudioEngine::Impl {
    QAudioDevice device;
    QAudioFormat format;  // the device's own rate and channels, 32-bit float samples when it offers them
    std::mutex mutex;
    std::uint32_t bufferSize = 4096;
    AudioTapBlock block;
    std::unique_ptr<QThread> thread;
    CaptureWorker* worker = nullptr;
    std::unique_ptr<TapThread> tap;

    // Waits until close() has run on the capture thread, schedules the worker's deletion on that
    // thread, then ends the thread and waits for it.
    void shutDownCapture() {
        if (worker) {
            QMetaObject::invokeMethod(worker, [w = worker] { w->close(); }, Qt::BlockingQueuedConnection);
            worker->deleteLater();
            worker = nullptr;
        }
        if (thread) {
            thread->quit();
            thread->wait();
            thread.reset();
        }
    }
};

// The device is chosen once; if none exists now, `device` stays null and every start() fails.
QtAudioEngine::QtAudioEngine() : impl_(std::make_unique<Impl>()) {
    impl_->device = QMediaDevices::defaultAudioInput();
    if (!impl_->device.isNull()) {
        auto format = impl_->device.preferredFormat();
        format.setSampleFormat(QAudioFormat::Float);
        // Voice is cut down to 16 kHz by a whole ratio, so a rate that is no multiple of 16 kHz (PulseAudio's
        // usual 44.1 kHz) would reach the recogniser slowed and lowered. Such devices are opened at 48 kHz,
        // which PulseAudio sources accept; a device that cannot stays at its own rate.
        if (format.sampleRate() % 16000 != 0) {
            auto at48k = format;
            at48k.setSampleRate(48000);
            if (impl_->device.isFormatSupported(at48k)) format = at48k;
        }
        // The preferred format, with its own sample type, is used when the device refuses the
        // float one.
        impl_->format = impl_->device.isFormatSupported(format) ? format : impl_->device.preferredFormat();
    }
}

QtAudioEngine::~QtAudioEngine() { stop(); }

AudioFormat QtAudioEngine::inputFormat() {
    if (impl_->device.isNull()) return {};
    return {static_cast<double>(impl_->format.sampleRate()), static_cast<std::uint32_t>(impl_->format.channelCount())};
}

// The format argument is ignored, because buffers come in the device's format. Both values are
// used at the next start(), so a running capture keeps its buffer size and block. A size of 0
// becomes 1.
void QtAudioEngine::installTap(std::uint32_t bufferSize, AudioFormat, AudioTapBlock block) {
    std::lock_guard lock(impl_->mutex);
    impl_->bufferSize = std::max<std::uint32_t>(bufferSize, 1);
    impl_->block = std::move(block);
}

// Also clears the running tap thread's block; that call waits out a tap call in progress unless it
// is made from the tap block.
void QtAudioEngine::removeTap() {
    std::lock_guard lock(impl_->mutex);
    impl_->block = nullptr;
    if (impl_->tap) impl_->tap->removeTap();
}

std::optional<AudioError> QtAudioEngine::start() {
    std::lock_guard lock(impl_->mutex);
    // Already running: returns success without applying a tap installed since.
    if (impl_->tap) return std::nullopt;
    if (!QCoreApplication::instance()) return AudioError{"Audio capture needs a running application object"};
    if (impl_->device.isNull()) return AudioError{"No audio input device"};
    if (!impl_->format.isValid()) return AudioError{"The audio input device offers no usable format"};

    auto queue = std::make_shared<BufferQueue>();
    impl_->thread = std::make_unique<QThread>();
    impl_->thread->setObjectName("audio capture");
    impl_->thread->start();
    impl_->worker = new CaptureWorker;
    impl_->worker->moveToThread(impl_->thread.get());
    std::optional<AudioError> error;
    // Blocks until open() has run on the capture thread, so the by-reference captures and `error`
    // stay valid.
    QMetaObject::invokeMethod(
        impl_->worker,
        [&, w = impl_->worker] { error = w->open(impl_->device, impl_->format, impl_->bufferSize, queue); },
        Qt::BlockingQueuedConnection);
    if (error) {
        impl_->shutDownCapture();
        return error;
    }
    // A missing block is replaced by one that ignores buffers, so the queue is still drained.
    impl_->tap = std::make_unique<TapThread>(
        impl_->block ? impl_->block : AudioTapBlock([](const AudioPCMBuffer&, const AudioTime&) {}),
        [queue](const TapThread::Deliver& deliver, const std::function<bool()>& stopping) {
            std::unique_lock wait(queue->mutex);
            // The 50 ms limit makes the loop check `stopping` often even when no audio arrives.
            queue->ready.wait_for(wait, std::chrono::milliseconds(50),
                                  [&] { return !queue->items.empty() || stopping(); });
            // An empty wake-up keeps the loop running unless the thread is stopping.
            if (queue->items.empty()) return !stopping();
            auto [buffer, time] = std::move(queue->items.front());
            queue->items.pop_front();
            // Unlocked before delivery so capture can keep queueing while the tap block runs.
            wait.unlock();
            deliver(buffer, time);
            return true;
        });
    return std::nullopt;
}

// Capture ends first, under the mutex, so nothing more is queued. The tap thread is stopped after
// the lock is released, so a tap block that calls removeTap() while being joined does not wait on
// this mutex. Buffers still queued are not delivered, because each delivery checks `stopping`.
void QtAudioEngine::stop() {
    std::unique_ptr<TapThread> tap;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->shutDownCapture();
        tap = std::move(impl_->tap);
    }
    if (tap) tap->stop();
}

} // namespace quorvel
