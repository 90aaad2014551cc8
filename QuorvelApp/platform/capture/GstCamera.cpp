/*
 * Provides the default camera through GStreamer. A watcher thread owns a device monitor and at
 * most one Pipeline; every 50 ms it drains the monitor's bus for added or removed devices, asks
 * the pipeline for posted errors, end of stream, a stall or a slow start, and reopens the default
 * device once a retry interval has passed or a device appears. Frames arrive on GStreamer's
 * streaming thread, are copied into BGRA buffers and passed straight to the sink given to start.
 * The loss callback fires only for a camera that had delivered frames; one that never worked is
 * reported once per reason and retried quietly.
 */
#include "QuorvelApp/platform/capture/GstCamera.h"

#include "QuorvelApp/platform/capture/CameraFormat.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// The watcher wakes this often, so unplugging, stalls and returning cameras are noticed up to 50
// ms late.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// A playing camera that sends nothing for this long counts as lost.
constexpr auto kStallLimit = std::chrono::seconds(2);
// How often a lost or failing camera is tried again, and how long a start may take before it counts as failed.
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr auto kStartLimit = std::chrono::seconds(10);

// Initialisation runs once per process through the function-local static; later calls return the
// cached result, a failure included.
bool gstreamerReady() {
    static const bool ready = [] {
        GError* error = nullptr;
        if (gst_init_check(nullptr, nullptr, &error)) return true;
        std::fprintf(stderr, "QuorvelApp: camera: GStreamer cannot start (%s); no camera\n",
                     error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return false;
    }();
    return ready;
}

// The display name belongs to the caller and is freed after copying; no name gives "camera".
std::string deviceName(GstDevice* device) {
    gchar* name = gst_device_get_display_name(device);
    std::string text = name ? name : "camera";
    g_free(name);
    return text;
}

// A device without properties, or without the is-default field, counts as not default.
bool isDefault(GstDevice* device) {
    GstStructure* properties = gst_device_get_properties(device);
    gboolean flag = FALSE;
    if (properties) {
        gst_structure_get_boolean(properties, "is-default", &flag);
        gst_structure_free(properties);
    }
    return flag;
}

// One opened camera: source ! capsfilter [! jpegdec] ! videoconvert ! appsink (BGRA, newest frame only).
class Pipeline {
public:
    // The device is referenced here and released in the destructor. The sink is held by reference,
    // so it must outlive the Pipeline: GstCameraSource passes its own sink_ member and resets the
    // pipeline before its thread ends.
    Pipeline(GstDevice* device, const FrameSource::Sink& sink) : device_(GST_DEVICE(gst_object_ref(device))), sink_(sink) {}
    ~Pipeline() {
        if (pipeline_) {
            // Setting NULL before the unref stops the streaming thread first, so onSample cannot
            // run on a destroyed Pipeline.
            gst_element_set_state(pipeline_, GST_STATE_NULL);  // waits for the streaming thread to leave the sink
            gst_object_unref(pipeline_);
        }
        if (bus_) gst_object_unref(bus_);
        gst_object_unref(device_);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    GstDevice* device() const { return device_; }

    // Builds and sets it playing; false with the reason in *error.
    bool open(std::string* error, std::string* note) {
        // The offered caps may be null; they are turned into text before being released, for the
        // error message only.
        GstCaps* offered = gst_device_get_caps(device_);
        CameraFormat format = chooseCameraFormat(offered);
        std::string offeredText;
        if (offered) {
            gchar* text = gst_caps_to_string(offered);
            offeredText = text;
            g_free(text);
            gst_caps_unref(offered);
        }
        if (!format.caps) {
            *error = "it offers no raw or MJPEG format up to " + std::to_string(kCameraMaxWidth) + "x" +
                     std::to_string(kCameraMaxHeight) + " (" + (offeredText.empty() ? "nothing" : offeredText) + ")";
            return false;
        }
        // The note is set only when the choice fell back from the 640x480 at 30 frames/s rule; the
        // watcher prints it once.
        if (!format.preferred)
            *note = "it offers no format of at least 640x480 at 30 frames/s; using " + format.description;

        GstElement* source = gst_device_create_element(device_, nullptr);
        if (!source) {
            *error = "GStreamer cannot make its source element";
            return false;
        }
        pipeline_ = gst_pipeline_new("quorvel-camera");
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement* decoder = format.jpeg ? gst_element_factory_make("jpegdec", nullptr) : nullptr;
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* appsink = gst_element_factory_make("appsink", nullptr);
        // Elements not yet in a bin are floating: ref_sink then unref frees them.
        if (!filter || !convert || !appsink || (format.jpeg && !decoder)) {
            for (GstElement* e : {source, filter, decoder, convert, appsink})
                if (e) gst_object_unref(gst_object_ref_sink(e));
            *error = "GStreamer lacks capsfilter, videoconvert, appsink or jpegdec";
            return false;
        }
        g_object_set(filter, "caps", format.caps, nullptr);
        // These caps make videoconvert produce BGRA no larger than 1920x1080, the layout onSample
        // copies.
        GstCaps* bgra = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", GST_TYPE_INT_RANGE, 1,
                                            kCameraMaxWidth, "height", GST_TYPE_INT_RANGE, 1, kCameraMaxHeight, nullptr);
        // The newest frame only, taken as soon as it is there: a frame that waits is a late frame.
        g_object_set(appsink, "caps", bgra, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, "enable-last-sample", FALSE,
                     nullptr);
        gst_caps_unref(bgra);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Pipeline::onSample;
        // The Pipeline itself is the callback's user data, which is why it cannot be copied and is
        // held through a unique_ptr.
        gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, this, nullptr);

        gst_bin_add_many(GST_BIN(pipeline_), source, filter, convert, appsink, nullptr);
        // Added on its own because a null decoder in gst_bin_add_many would end the argument list
        // early.
        if (decoder) gst_bin_add(GST_BIN(pipeline_), decoder);
        const bool linked = gst_element_link(source, filter) &&
                            (decoder ? gst_element_link_many(filter, decoder, convert, nullptr)
                                     : gst_element_link(filter, convert)) &&
                            gst_element_link(convert, appsink);
        if (!linked) {
            *error = "its " + format.description + " frames cannot be converted to BGRA";
            return false;
        }
        // The bus is fetched before the state change so that pendingError can read why it failed.
        bus_ = gst_element_get_bus(pipeline_);
        // Start of the 10 s window that failure() measures before the pipeline reaches PLAYING.
        openedAt_ = Clock::now();
        // A change that completes later returns ASYNC rather than failure; PLAYING is then seen
        // through STATE_CHANGED messages in pendingError.
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            *error = "it does not start";
            if (auto reason = pendingError()) *error += ": " + *reason;
            return false;
        }
        return true;
    }

    // Reads what the pipeline has posted; the reason it has failed or ended, or nothing.
    std::optional<std::string> failure() {
        // Draining the bus first also records the move to PLAYING that the checks below rely on.
        if (auto reason = pendingError()) return reason;
        const auto now = Clock::now();
        // A zero count means the steady clock's epoch, earlier than playingSince_, so until the
        // first frame the stall is measured from the move to PLAYING. Example: playing at t with
        // no frame: a failure at the first poll after t + 2 s.
        const auto last = Clock::time_point(Clock::duration(lastFrame_.load()));
        if (playing_) {
            if (now - std::max(last, playingSince_) > kStallLimit) return std::string("no frame for 2 s");
        } else if (now - openedAt_ > kStartLimit) {
            return std::string("it did not start within 10 s");
        }
        return std::nullopt;
    }

    std::uint64_t frames() const { return frames_.load(); }

private:
    std::optional<std::string> pendingError() {
        // Stops at the first message carrying a reason; any later messages stay on the bus for the
        // next call.
        while (GstMessage* message = gst_bus_pop(bus_)) {
            std::optional<std::string> reason;
            switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ERROR: {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                reason = error ? error->message : "error";
                if (error) g_error_free(error);
                break;
            }
            case GST_MESSAGE_EOS: reason = "end of stream"; break;
            case GST_MESSAGE_STATE_CHANGED:
                // Child elements post state changes too; only the pipeline's own one means it is
                // playing.
                if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline_)) {
                    GstState state;
                    gst_message_parse_state_changed(message, nullptr, &state, nullptr);
                    if (state == GST_STATE_PLAYING && !playing_) {
                        playing_ = true;
                        playingSince_ = Clock::now();
                    }
                }
                break;
            default: break;
            }
            gst_message_unref(message);
            if (reason) return reason;
        }
        return std::nullopt;
    }

    // GStreamer's streaming thread: one BGRA copy of the frame, handed straight to the capture output.
    static GstFlowReturn onSample(GstAppSink* appsink, gpointer self) {
        // Runs on the streaming thread, alongside the watcher; the only fields written here are
        // the atomics lastFrame_ and frames_.
        auto& pipeline = *static_cast<Pipeline*>(self);
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        if (!sample) return GST_FLOW_OK;
        GstVideoInfo info;
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
            gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            const auto width = std::size_t(GST_VIDEO_FRAME_WIDTH(&frame));
            const auto height = std::size_t(GST_VIDEO_FRAME_HEIGHT(&frame));
            auto pixels = std::make_shared<BgraPixelBuffer>(width, height, BgraPixelBuffer::Unfilled{});
            const auto* from = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
            const auto stride = std::size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
            // Row by row because GStreamer's stride may exceed width * 4 and need not match the
            // buffer's bytesPerRow; a 640-wide frame copies 2560 bytes per row.
            for (std::size_t y = 0; y < height; ++y)
                std::memcpy(pixels->mutableBytes() + y * pixels->bytesPerRow(), from + y * stride, width * 4);
            gst_video_frame_unmap(&frame);
            // Stamped before the sink runs, and the sink's answer is ignored: a frame the output
            // drops still shows the camera alive.
            pipeline.lastFrame_.store(Clock::now().time_since_epoch().count());
            pipeline.frames_.fetch_add(1);
            pipeline.sink_(SampleBuffer(std::move(pixels)));
        }
        gst_sample_unref(sample);
        // GST_FLOW_OK on every path, so a frame that cannot be mapped does not stop the stream.
        return GST_FLOW_OK;
    }

    GstDevice* device_;
    const FrameSource::Sink& sink_;
    GstElement* pipeline_ = nullptr;
    GstBus* bus_ = nullptr;
    Clock::time_point openedAt_;
    bool playing_ = false;
    Clock::time_point playingSince_;
    std::atomic<Clock::rep> lastFrame_{0};
    std::atomic<std::uint64_t> frames_{0};
};

// Watches the device monitor and the open pipeline on a thread of its own.
class GstCameraSource : public FrameSource {
public:
    ~GstCameraSource() override { stop(); }

    // Sink and loss callback are stored before the thread starts and are only read afterwards.
    bool start(Sink sink, Lost lost) override {
        if (thread_.joinable()) return false;
        sink_ = std::move(sink);
        lost_ = std::move(lost);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // The flag is set under the mutex so the watcher's wait cannot miss it; the join also covers
    // the pipeline's teardown in run.
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    static void say(const std::string& line) { std::fprintf(stderr, "QuorvelApp: %s\n", line.c_str()); }

    void run() {
        // A monitor that fails to start is retried in watch before each attempt to open.
        monitor_ = gst_device_monitor_new();
        gst_device_monitor_add_filter(monitor_, "Video/Source", nullptr);
        monitorStarted_ = gst_device_monitor_start(monitor_);
        monitorBus_ = gst_device_monitor_get_bus(monitor_);
        // open returns false only when no device exists; a device that is present but refuses
        // leaves waiting_ unchanged and is retried.
        if (!open()) {
            say("no camera found; the first camera plugged in will be used");
            waiting_ = Waiting::forFirst;
        }
        std::unique_lock lock(mutex_);
        // The predicate returns true once stopping_ is set; otherwise watch runs every poll
        // interval with the lock released, so stop is never blocked by it.
        while (!wake_.wait_for(lock, kPollInterval, [&] { return stopping_; })) {
            lock.unlock();
            watch();
            lock.lock();
        }
        lock.unlock();
        // The pipeline goes first: its destructor waits for the streaming thread, so the sink is
        // not called after stop returns.
        pipeline_.reset();
        if (monitorStarted_) gst_device_monitor_stop(monitor_);
        gst_object_unref(monitorBus_);
        gst_object_unref(monitor_);
    }

    void watch() {
        bool added = false;
        // The bus is drained completely each poll; an added device only sets a flag, and a removed
        // one is matched to the open camera by pointer.
        while (GstMessage* message = gst_bus_pop(monitorBus_)) {
            GstDevice* device = nullptr;
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) {
                added = true;
            } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_REMOVED) {
                gst_message_parse_device_removed(message, &device);
                if (pipeline_ && device == pipeline_->device()) lose("unplugged");
                if (device) gst_object_unref(device);
            }
            gst_message_unref(message);
        }
        if (pipeline_) {
            // The first frame is announced from the watcher thread, not the streaming thread.
            if (!announcedFrames_ && pipeline_->frames() > 0) frameArrived();
            if (auto reason = pipeline_->failure()) lose(*reason);
        }
        // Example: a camera lost at t sets nextTry_ to t + 1 s, so it is reopened at the first
        // poll after that, unless a device appears sooner.
        if (!pipeline_ && (added || Clock::now() >= nextTry_)) {
            if (!monitorStarted_) monitorStarted_ = gst_device_monitor_start(monitor_);
            open();
        }
    }

    // The default device: the one a provider marks as default, else the first listed.
    GstDevice* defaultDevice() {
        GList* devices = gst_device_monitor_get_devices(monitor_);
        GstDevice* chosen = nullptr;
        for (GList* d = devices; d; d = d->next)
            if (!chosen || (isDefault(GST_DEVICE(d->data)) && !isDefault(chosen))) chosen = GST_DEVICE(d->data);
        if (chosen) gst_object_ref(chosen);
        // The chosen device gets its own reference before the list and its references are
        // released.
        g_list_free_full(devices, gst_object_unref);
        return chosen;
    }

    // Opens the default camera, if there is one: false when there is none.
    bool open() {
        // Set before any outcome, so no device and a failed open both wait a full interval before
        // the next try.
        nextTry_ = Clock::now() + kRetryInterval;
        GstDevice* device = defaultDevice();
        if (!device) return false;
        const std::string name = deviceName(device);
        auto pipeline = std::make_unique<Pipeline>(device, sink_);
        // The Pipeline holds its own reference to the device.
        gst_object_unref(device);
        std::string error, note;
        if (!pipeline->open(&error, &note)) {
            // A camera that keeps failing is tried again quietly: one line per camera, not one a second.
            if (refused_.insert(name + ": " + error).second) say("camera " + name + " cannot be used: " + error);
            return true;
        }
        if (!note.empty() && refused_.insert(name + ": " + note).second) say("camera " + name + ": " + note);
        pipeline_ = std::move(pipeline);
        name_ = name;
        announcedFrames_ = false;
        return true;
    }

    void frameArrived() {
        announcedFrames_ = true;
        // Cleared so that later failures of a camera that did work are reported again.
        refused_.clear();
        if (waiting_ == Waiting::forReturn) say("camera back (" + name_ + ")");
        if (waiting_ == Waiting::forFirst) say("camera found (" + name_ + ")");
        waiting_ = Waiting::no;
    }

    void lose(const std::string& reason) {
        // Read before the reset, which ends the pipeline and its frames.
        const bool delivered = announcedFrames_;
        pipeline_.reset();
        nextTry_ = Clock::now() + kRetryInterval;
        if (!delivered) {
            // It never worked: not a loss, a camera that cannot be used.
            if (refused_.insert(name_ + ": " + reason).second) say("camera " + name_ + " cannot be used: " + reason);
            return;
        }
        say("camera lost (" + name_ + ": " + reason + "); waiting for it to come back");
        waiting_ = Waiting::forReturn;
        // Called on the watcher thread after the pipeline is gone, so never while the sink is
        // running for it.
        if (lost_) lost_();
    }

    enum class Waiting { no, forFirst, forReturn };

    Sink sink_;
    Lost lost_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
    // The rest belongs to the watcher thread.
    GstDeviceMonitor* monitor_ = nullptr;
    GstBus* monitorBus_ = nullptr;
    bool monitorStarted_ = false;
    // Null between tries and after a loss; watch reopens only while it is null.
    std::unique_ptr<Pipeline> pipeline_;
    std::string name_;
    bool announcedFrames_ = false;
    Waiting waiting_ = Waiting::no;
    Clock::time_point nextTry_;
    std::set<std::string> refused_;
};

class GstCameraDevice : public CaptureDevice {
public:
    std::string localizedName() const override { return "Default camera"; }
    // Opening always succeeds and ignores the error slot; finding and starting a camera happens
    // later, on the source's thread.
    std::unique_ptr<FrameSource> open(std::string*) override { return std::make_unique<GstCameraSource>(); }
};

} // namespace

// Null when GStreamer cannot be initialised in this process.
std::shared_ptr<CaptureDevice> defaultGstCameraDevice() {
    if (!gstreamerReady()) return nullptr;
    return std::make_shared<GstCameraDevice>();
}

} // namespace quorvel
