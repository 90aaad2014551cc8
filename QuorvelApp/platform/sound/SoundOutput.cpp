#include "QuorvelApp/platform/sound/SoundOutput.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>

namespace quorvel {

bool soundOutputAvailable() {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "QuorvelApp");
    struct Answer {
        bool done = false;
        bool output = false;
    } answer;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
        bool asked = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!answer.done && std::chrono::steady_clock::now() < deadline) {
            const auto state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (state == PA_CONTEXT_READY && !asked) {
                asked = true;
                auto* op = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* answer = static_cast<Answer*>(data);
                        answer->output = info && info->default_sink_name && *info->default_sink_name;
                        answer->done = true;
                    },
                    &answer);
                if (op) pa_operation_unref(op);
            }
            pa_mainloop_prepare(loop, 100'000);  // at most 0.1 s per turn, so the deadline holds
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return answer.output;
}

} // namespace quorvel
