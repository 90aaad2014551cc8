/* A camera on PipeWire for tests: publishes one Video/Source node, YUY2 640x480 at 30 frames/s, that
 * GStreamer's PipeWire device provider lists as a camera. Unplugging it is ending this program (SIGTERM or
 * SIGINT destroy the stream first); plugging it back is starting it again.
 *   pipewire_camera FRAMES [NAME]
 * FRAMES is a folder of raw YUY2 640x480 frames, one file each (00000.yuy2, ...), played in a loop, as
 * make_camera_frames writes them. NAME is the camera's name (default "Quorvel PipeWire camera").
 * The stream drives its own graph, paced by a timer, as a webcam is paced by its sensor. It prints
 * "ready NODE" once the node exists, then nothing unless something fails. */
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WIDTH 640
#define HEIGHT 480
#define STRIDE (WIDTH * 2)
#define FRAME_BYTES (STRIDE * HEIGHT)

struct camera {
    struct pw_main_loop* loop;
    struct pw_stream* stream;
    struct spa_hook listener;
    struct spa_source* timer;
    unsigned char* frames; /* every frame of the folder, read once */
    int frameCount;
    int next;
    int announced;
};

/* Reads FOLDER/00000.yuy2, 00001.yuy2, ... until one is missing. */
static int readFrames(struct camera* camera, const char* folder) {
    for (;;) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%05d.yuy2", folder, camera->frameCount);
        FILE* file = fopen(path, "rb");
        if (!file) break;
        unsigned char* grown = realloc(camera->frames, (size_t)(camera->frameCount + 1) * FRAME_BYTES);
        if (!grown) {
            fclose(file);
            return 0;
        }
        camera->frames = grown;
        const size_t read = fread(camera->frames + (size_t)camera->frameCount * FRAME_BYTES, 1, FRAME_BYTES, file);
        fclose(file);
        if (read != FRAME_BYTES) {
            fprintf(stderr, "pipewire_camera: %s is not a YUY2 640x480 frame\n", path);
            return 0;
        }
        ++camera->frameCount;
    }
    return camera->frameCount > 0;
}

static void onProcess(void* data) {
    struct camera* camera = data;
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(camera->stream);
    if (!buffer) return; /* the reader still holds them all: this frame is dropped, as a webcam drops it */
    struct spa_data* plane = &buffer->buffer->datas[0];
    if (plane->data && plane->maxsize >= FRAME_BYTES) {
        memcpy(plane->data, camera->frames + (size_t)camera->next * FRAME_BYTES, FRAME_BYTES);
        camera->next = (camera->next + 1) % camera->frameCount;
        plane->chunk->offset = 0;
        plane->chunk->size = FRAME_BYTES;
        plane->chunk->stride = STRIDE;
    } else {
        plane->chunk->size = 0;
    }
    pw_stream_queue_buffer(camera->stream, buffer);
}

static void onTimer(void* data, uint64_t expirations) {
    (void)expirations;
    struct camera* camera = data;
    pw_stream_trigger_process(camera->stream);
}

static void setTimer(struct camera* camera, int running) {
    struct timespec first = {0, 1}, every = {0, 1000000000L / 30};
    pw_loop_update_timer(pw_main_loop_get_loop(camera->loop), camera->timer, running ? &first : NULL,
                         running ? &every : NULL, false);
}

static void onStateChanged(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    (void)old;
    struct camera* camera = data;
    if (state == PW_STREAM_STATE_ERROR) {
        fprintf(stderr, "pipewire_camera: %s\n", error ? error : "stream error");
        pw_main_loop_quit(camera->loop);
    }
    if (state == PW_STREAM_STATE_PAUSED && !camera->announced) {
        camera->announced = 1;
        printf("ready %u\n", pw_stream_get_node_id(camera->stream));
        fflush(stdout);
    }
    setTimer(camera, state == PW_STREAM_STATE_STREAMING);
}

/* The buffers: one plane of a whole frame, mapped into this process. */
static void onParamChanged(void* data, uint32_t id, const struct spa_pod* param) {
    struct camera* camera = data;
    if (!param || id != SPA_PARAM_Format) return;
    unsigned char storage[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[1];
    params[0] = spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(FRAME_BYTES), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(STRIDE), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
    pw_stream_update_params(camera->stream, params, 1);
}

static const struct pw_stream_events streamEvents = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = onStateChanged,
    .param_changed = onParamChanged,
    .process = onProcess,
};

static void onSignal(void* data, int signal) {
    (void)signal;
    pw_main_loop_quit(((struct camera*)data)->loop);
}

int main(int argc, char* argv[]) {
    if (argc < 2) {
        fprintf(stderr, "usage: pipewire_camera FRAMES [NAME]\n");
        return 2;
    }
    struct camera camera = {0};
    if (!readFrames(&camera, argv[1])) {
        fprintf(stderr, "pipewire_camera: no YUY2 640x480 frames in %s\n", argv[1]);
        return 1;
    }
    const char* name = argc > 2 ? argv[2] : "Quorvel PipeWire camera";
    pw_init(&argc, &argv);
    camera.loop = pw_main_loop_new(NULL);
    struct pw_loop* loop = pw_main_loop_get_loop(camera.loop);
    pw_loop_add_signal(loop, SIGINT, onSignal, &camera);
    pw_loop_add_signal(loop, SIGTERM, onSignal, &camera);
    camera.timer = pw_loop_add_timer(loop, onTimer, &camera);

    camera.stream = pw_stream_new_simple(
        loop, "quorvel-pipewire-camera",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_DESCRIPTION, name,
                          PW_KEY_NODE_NAME, "quorvel-pipewire-camera", NULL),
        &streamEvents, &camera);
    unsigned char storage[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const struct spa_pod* params[1];
    params[0] = spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(WIDTH, HEIGHT)),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(30, 1)));
    const int connected = pw_stream_connect(camera.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                            PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
    int status = 0;
    if (connected < 0) {
        fprintf(stderr, "pipewire_camera: cannot connect to PipeWire: %s\n", spa_strerror(connected));
        status = 1;
    } else {
        pw_main_loop_run(camera.loop);
    }
    pw_stream_destroy(camera.stream);
    pw_main_loop_destroy(camera.loop);
    pw_deinit();
    free(camera.frames);
    return status;
}
