/*
 * Captures from the sound server's default source through a PulseAudio threaded main loop. The
 * constructor starts the loop, connects without spawning a server and waits at most five seconds
 * for the default source's sample format; a failed connection or stream schedules a reconnection
 * one second later. While capturing, the stream follows the default source, and the read callback
 * collects interleaved floats, cuts them into tap-sized buffers and queues them, along with
 * capture breaks, on an ItemQueue. A TapThread started by start() pops that queue and delivers
 * each buffer, or a null buffer for a break, to the tap.
 */
#include "QuorvelApp/platform/audio/PulseAudioEngine.h"

#include "QuorvelApp/platform/audio/TapThread.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

namespace quorvel {
namespace {

constexpr pa_usec_t retryInterval = 1'000'000;      // between reconnection attempts
constexpr pa_usec_t formatProbeDeadline = 5'000'000; // the constructor waits no longer for the server
// Example: mono float samples give a fragment of 1024 × 4 = 4096 bytes.
constexpr std::uint32_t fragmentFrames = 1024;      // how much the server sends at a time

void say(const std::string& line) {
    std::fprintf(stderr, "QuorvelApp: %s\n", line.c_str());
    // Flushed at once so that the message appears even when standard error is buffered.
    std::fflush(stderr);
}

// What the server thread hands the tap thread: a buffer, or (none) a break in capture.
struct Item {
    // Empty for a break; the time is then the frame count captured up to the break.
    std::optional<AudioPCMBuffer> buffer;
    AudioTime time;
};

struct ItemQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Item> items;

    void push(Item item) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
        }
        // Notified after the lock is released, so the woken tap thread can take the item at once.
        ready.notify_one();
    }
};

// Voice is cut down to 16 kHz by a whole ratio, so a rate that is no multiple of 16 kHz (PulseAudio's usual
// 44.1 kHz) would reach the recogniser slowed and lowered: such sources are recorded at 48 kHz.
AudioFormat formatFor(const pa_sample_spec& spec) {
    // Example: 44100 % 16000 leaves 12100, so 48000 is asked for; 32000 and 48000 are kept. The
    // stream requests this rate, and the server converts the source to it.
    const std::uint32_t rate = spec.rate % 16000 == 0 ? spec.rate : 48000;
    return {static_cast<double>(rate), spec.channels};
}

} // namespace

// Everything but the tap fields is touched only with the main loop's lock held (its callbacks hold it).
struct PulseAudioEngine::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* retry = nullptr;
    pa_time_event* probeDeadline = nullptr;

    AudioFormat format{16000, 1};  // until the default source says otherwise
    bool probing = true;           // the constructor waits for the default source's format
    std::string defaultSource;     // as the server last told; empty when it has none
    std::string streamSource;      // what the stream records from
    bool capturing = false;        // between start() and stop()
    bool delivered = false;        // the stream delivered since the last break
    enum class Told { nothing, waiting, lost } told = Told::nothing;  // what standard error last heard
    // Shared with the tap thread's producer, which holds its own reference.
    std::shared_ptr<ItemQueue> queue = std::make_shared<ItemQueue>();
    std::vector<float> pending;  // interleaved frames not yet in a tap buffer
    // Frames cut into buffers so far; each buffer and each break is stamped with this count.
    std::uint64_t captured = 0;
    std::uint32_t frames = 4096;  // per tap buffer, taken from the tap at start()

    // The tap, guarded by tapMutex.
    std::mutex tapMutex;
    std::uint32_t bufferSize = 4096;
    AudioTapBlock block;
    std::function<void()> interruption;
    std::unique_ptr<TapThread> tap;

    // --- the server connection -----------------------------------------------------------------------------
    void connect() {
        // If the context cannot be created, the attempt is retried a second later; a failed
        // connect call takes the same path as a lost connection.
        context = pa_context_new(api, "QuorvelApp");
        if (!context) return scheduleRetry();
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        pa_context_set_subscribe_callback(context, &Impl::onServerEvent, this);
        // With PA_CONTEXT_NOAUTOSPAWN, a missing server makes the connection fail and be retried;
        // no server is started.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) contextFailed();
    }

    void dropContext() {
        if (!context) return;
        // The callbacks are detached first so that the disconnect's state changes do not reach
        // onContextState, which would take them as a failure and schedule another retry.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    static void onContextState(pa_context* c, void* self) {
        auto* impl = static_cast<Impl*>(self);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            // Subscribing to server and source events makes onServerEvent re-read the default
            // source whenever either changes.
            if (auto* op = pa_context_subscribe(
                    c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
                    nullptr, nullptr))
                pa_operation_unref(op);
            impl->askServerInfo();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: impl->contextFailed(); break;
        default: break;
        }
    }

    void contextFailed() {
        // The reason given is the context's last error when a context exists.
        lose(context ? pa_strerror(pa_context_errno(context)) : "no connection to the sound server");
        closeStream();
        endProbe();
        scheduleRetry();  // the dead context is dropped there, outside its own callback
    }

    static void onServerEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
        // The default source may have changed, or a source come or gone.
        static_cast<Impl*>(self)->askServerInfo();
    }

    void askServerInfo() {
        if (!ready()) return;
        if (auto* op = pa_context_get_server_info(context, &Impl::onServerInfo, this)) pa_operation_unref(op);
    }

    static void onServerInfo(pa_context* c, const pa_server_info* info, void* self) {
        auto* impl = static_cast<Impl*>(self);
        // Replies addressed to a context that was dropped after the request are ignored.
        if (c != impl->context) return;
        impl->defaultSource = info && info->default_source_name ? info->default_source_name : "";
        // During the probe, the default source's sample spec is fetched first; without a default
        // source, the probe ends with the 16 kHz mono default.
        if (impl->probing && !impl->defaultSource.empty()) {
            if (auto* op = pa_context_get_source_info_by_name(c, impl->defaultSource.c_str(), &Impl::onProbedSource, impl))
                pa_operation_unref(op);
            return;
        }
        impl->endProbe();
        impl->follow();
    }

    static void onProbedSource(pa_context*, const pa_source_info* info, int last, void* self) {
        auto* impl = static_cast<Impl*>(self);
        // Called once per matching source and then once with last nonzero, which is negative on
        // error; either way the probe ends there, keeping the last format seen.
        if (!last && info && impl->probing) impl->format = formatFor(info->sample_spec);
        if (last) {
            impl->endProbe();
            impl->follow();
        }
    }

    void endProbe() {
        if (!probing) return;
        probing = false;
        // Wakes the constructor, which waits on the loop until probing turns false.
        pa_threaded_mainloop_signal(loop, 0);
    }

    void scheduleRetry() {
        // At most one retry timer is pending; further failures before it fires add nothing.
        if (retry) return;
        retry = api->time_new(api, nullptr, &Impl::onRetry, this);
        timeval when;
        api->time_restart(retry, pa_timeval_add(pa_gettimeofday(&when), retryInterval));
    }

    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        // The fired timer is freed and forgotten before anything else, so the failures below can
        // schedule a fresh one.
        api->time_free(event);
        impl->retry = nullptr;
        // A context that is still ready means only the stream failed, so the stream is reopened
        // without reconnecting.
        if (impl->ready()) return impl->follow();
        impl->dropContext();
        impl->connect();
    }

    // --- the stream -----------------------------------------------------------------------------------------
    // Records from the default source while capturing; moves when the default changes.
    void follow() {
        // There is nothing to record before start(), while disconnected, or when the server has no
        // default source.
        if (!capturing || !ready() || defaultSource.empty()) return;
        if (stream && streamSource == defaultSource) return;
        if (stream) {
            // Switching sources ends the old stream and marks a break, so the tap never sees
            // samples from two sources as one run.
            closeStream();
            interrupt();
        }
        openStream();
    }

    void openStream() {
        // Float samples at the probed rate and channel count; the server converts the source to
        // this spec.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format.sampleRate),
                                  static_cast<std::uint8_t>(format.channelCount)};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream = pa_stream_new(context, "QuorvelApp microphone", &spec, &map);
        if (!stream) return streamFailed();
        streamSource = defaultSource;
        pa_stream_set_state_callback(stream, &Impl::onStreamState, this);
        pa_stream_set_read_callback(stream, &Impl::onRead, this);
        pa_buffer_attr attr;
        // A value of -1 leaves the field to the server; only fragsize, the chunk the server sends
        // at a time, is set.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = fragmentFrames * static_cast<std::uint32_t>(pa_frame_size(&spec));
        // PA_STREAM_ADJUST_LATENCY asks the server to set the source's latency from fragsize.
        if (pa_stream_connect_record(stream, streamSource.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            streamFailed();
    }

    void closeStream() {
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        // Only a stream still in a good state is disconnected; a failed or ended stream is just
        // released.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        streamSource.clear();
    }

    static void onStreamState(pa_stream* s, void* self) {
        auto* impl = static_cast<Impl*>(self);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            // "available" is printed only after a waiting or lost message; the state then resets,
            // so the next loss is reported again.
            if (impl->told != Told::nothing) say("the microphone is available (" + impl->streamSource + ")");
            impl->told = Told::nothing;
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: impl->streamFailed(); break;
        default: break;
        }
    }

    void streamFailed() {
        lose(context ? pa_strerror(pa_context_errno(context)) : "the stream failed");
        closeStream();
        scheduleRetry();
    }

    // Capture broke off: said once on standard error, and the gap goes to the tap in order with the buffers.
    void lose(const std::string& reason) {
        if (!capturing) return;
        // The loss is printed once per outage, and only if a stream existed or samples arrived; a
        // failure before anything was recorded stays quiet.
        if (told == Told::nothing && (stream || delivered)) {
            say("the microphone was lost (" + reason + "); it will be used again once it is back");
            told = Told::lost;
        }
        interrupt();
    }

    // Leftover partial frames are dropped so that samples from before and after the gap never
    // share a buffer. A break is queued only if a buffer was delivered since the last one, so
    // back-to-back failures give a single break.
    void interrupt() {
        pending.clear();
        if (!delivered) return;
        delivered = false;
        queue->push(Item{std::nullopt, AudioTime{captured}});
    }

    static void onRead(pa_stream* s, std::size_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Reads every fragment available now. pa_stream_peek returns a null pointer with a nonzero
        // size for a hole, and each peeked fragment must be dropped before the next one is read.
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            const std::size_t samples = bytes / sizeof(float);
            if (data) {
                const auto* floats = static_cast<const float*>(data);
                impl->pending.insert(impl->pending.end(), floats, floats + samples);
            } else {
                impl->pending.resize(impl->pending.size() + samples, 0.0f);  // a hole in the stream: silence
            }
            pa_stream_drop(s);
        }
        impl->cutBuffers();
    }

    void cutBuffers() {
        const std::size_t channels = format.channelCount;
        std::size_t offset = 0;
        // Example: 4096-frame buffers in stereo need 8192 samples; with 10000 pending, one buffer
        // is cut and 1808 samples wait for the next read.
        while (pending.size() - offset >= frames * channels) {
            std::vector<std::vector<float>> buffer(channels, std::vector<float>(frames));
            // pending is interleaved frame by frame, while tap buffers hold one vector per
            // channel.
            for (std::size_t frame = 0; frame < frames; ++frame)
                for (std::size_t channel = 0; channel < channels; ++channel)
                    buffer[channel][frame] = pending[offset + frame * channels + channel];
            offset += frames * channels;
            queue->push(Item{AudioPCMBuffer::floats(std::move(buffer)), AudioTime{captured}});
            captured += frames;
            delivered = true;
        }
        // Consumed samples are erased once, after the loop, rather than once per buffer.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    static void onProbeDeadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        api->time_free(event);
        impl->probeDeadline = nullptr;
        // After five seconds without an answer, the constructor goes on with the format known so
        // far.
        impl->endProbe();
    }
};

PulseAudioEngine::PulseAudioEngine() : impl_(std::make_unique<Impl>()) {
    auto& impl = *impl_;
    impl.loop = pa_threaded_mainloop_new();
    // Without a loop, the engine stays inert and start() reports that the client library could not
    // start.
    if (!impl.loop) return;
    impl.api = pa_threaded_mainloop_get_api(impl.loop);
    pa_threaded_mainloop_set_name(impl.loop, "audio capture");
    if (pa_threaded_mainloop_start(impl.loop) < 0) {
        pa_threaded_mainloop_free(impl.loop);
        impl.loop = nullptr;
        return;
    }
    pa_threaded_mainloop_lock(impl.loop);
    timeval when;
    // The deadline is armed before connecting, so the wait below ends within five seconds even if
    // the server never answers.
    impl.probeDeadline = impl.api->time_new(impl.api, pa_timeval_add(pa_gettimeofday(&when), formatProbeDeadline),
                                            &Impl::onProbeDeadline, &impl);
    impl.connect();
    while (impl.probing) pa_threaded_mainloop_wait(impl.loop);
    // Frees the deadline timer unless it fired and freed itself; pa_threaded_mainloop_wait
    // releases the lock while it waits, which lets the callbacks run.
    if (impl.probeDeadline) impl.api->time_free(impl.probeDeadline);
    impl.probeDeadline = nullptr;
    pa_threaded_mainloop_unlock(impl.loop);
}

PulseAudioEngine::~PulseAudioEngine() {
    // Stopping first ends the tap thread; the timer, the stream and the context are then released
    // under the loop lock before the loop thread is stopped and freed.
    stop();
    auto& impl = *impl_;
    if (!impl.loop) return;
    pa_threaded_mainloop_lock(impl.loop);
    if (impl.retry) impl.api->time_free(impl.retry);
    impl.retry = nullptr;
    impl.closeStream();
    impl.dropContext();
    pa_threaded_mainloop_unlock(impl.loop);
    pa_threaded_mainloop_stop(impl.loop);
    pa_threaded_mainloop_free(impl.loop);
}

AudioFormat PulseAudioEngine::inputFormat() { return impl_->format; }

void PulseAudioEngine::installTap(std::uint32_t bufferSize, AudioFormat, AudioTapBlock block) {
    std::lock_guard lock(impl_->tapMutex);
    // A size of 0 becomes 1. The size takes effect at the next start(), which copies it into
    // frames; the format argument is ignored.
    impl_->bufferSize = std::max<std::uint32_t>(bufferSize, 1);
    impl_->block = std::move(block);
}

void PulseAudioEngine::removeTap() {
    std::lock_guard lock(impl_->tapMutex);
    impl_->block = nullptr;
    // The interruption handler is cleared together with the block, and a running tap thread is
    // told to drop its tap.
    impl_->interruption = nullptr;
    if (impl_->tap) impl_->tap->removeTap();
}

void PulseAudioEngine::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->tapMutex);
    impl_->interruption = std::move(handler);
}

std::optional<AudioError> PulseAudioEngine::start() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.tapMutex);
    if (!impl.loop) return AudioError{"The sound server's client library could not start"};
    if (impl.tap) return std::nullopt;
    const auto queue = impl.queue;
    impl.tap = std::make_unique<TapThread>(
        impl.block ? impl.block : AudioTapBlock([](const AudioPCMBuffer&, const AudioTime&) {}),
        [queue](const TapThread::Deliver& deliver, const std::function<bool()>& stopping) {
            std::unique_lock wait(queue->mutex);
            // Waits up to 50 ms for an item so that stopping() is checked regularly; with nothing
            // queued, it returns whether to keep going.
            queue->ready.wait_for(wait, std::chrono::milliseconds(50),
                                  [&] { return !queue->items.empty() || stopping(); });
            if (queue->items.empty()) return !stopping();
            Item item = std::move(queue->items.front());
            queue->items.pop_front();
            // The queue lock is released before delivery, so a slow tap never holds up the main
            // loop's pushes.
            wait.unlock();
            // A break reaches the tap thread as a null buffer pointer.
            deliver(item.buffer ? &*item.buffer : nullptr, item.time);
            return true;
        },
        impl.interruption);

    pa_threaded_mainloop_lock(impl.loop);
    impl.capturing = true;
    // The capture state and buffer size change under the loop lock, since the callbacks read them.
    impl.frames = impl.bufferSize;
    const bool available = impl.ready() && !impl.defaultSource.empty();
    if (available) {
        impl.follow();
    } else {
        impl.told = Impl::Told::waiting;
        say("no sound server or microphone to record from; the microphone will be used once it appears");
    }
    pa_threaded_mainloop_unlock(impl.loop);
    // The error is returned with capturing left on and the tap thread running, so when the server
    // later reports a default source, follow() opens the stream without another start().
    if (!available) return AudioError{"No audio input device"};
    return std::nullopt;
}

void PulseAudioEngine::stop() {
    auto& impl = *impl_;
    if (impl.loop) {
        // Capture ends in the loop first, so no read callback queues more items; the tap thread is
        // then stopped outside tapMutex.
        pa_threaded_mainloop_lock(impl.loop);
        impl.capturing = false;
        impl.closeStream();
        impl.pending.clear();
        impl.delivered = false;
        pa_threaded_mainloop_unlock(impl.loop);
    }
    std::unique_ptr<TapThread> tap;
    {
        std::lock_guard lock(impl.tapMutex);
        tap = std::move(impl.tap);
    }
    if (tap) tap->stop();
    std::lock_guard lock(impl.queue->mutex);
    // Items queued but never delivered are discarded, so a later start() does not hand out stale
    // audio.
    impl.queue->items.clear();
}

} // namespace quorvel
