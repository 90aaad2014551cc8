/* A GStreamer device provider for tests: one video source, announced as the default camera, that a test can
 * unplug and plug back. Loaded through GST_PLUGIN_PATH; set by the environment:
 *   QUORVEL_TEST_CAMERA_CONTROL  a file: the camera is there while it exists (unset: always there)
 *   QUORVEL_TEST_CAMERA_FRAMES   a folder of raw YUY2 640x480 frames, one file each (00000.yuy2, ...),
 *                                played in a loop at 30 frames/s
 *                                (unset: a moving test pattern)
 *   QUORVEL_TEST_CAMERA_CAPS     the formats it offers instead of YUY2 640x480 at 30/1 (a test pattern in
 *                                whichever is chosen)
 *   QUORVEL_TEST_CAMERA_DIES     set: the camera fails as soon as it is started */
#include <gst/gst.h>

#include <unistd.h>

#define TEST_CAMERA_CAPS "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"

/* ---- the device ---- */

typedef struct {
    GstDevice parent;
} QuorvelTestCamera;
typedef struct {
    GstDeviceClass parent_class;
} QuorvelTestCameraClass;

G_DEFINE_TYPE(QuorvelTestCamera, quorvel_test_camera, GST_TYPE_DEVICE)

static GstElement* test_camera_create_element(GstDevice* device, const gchar* name) {
    (void)device;
    const gchar* frames = g_getenv("QUORVEL_TEST_CAMERA_FRAMES");
    gchar* description;
    if (g_getenv("QUORVEL_TEST_CAMERA_DIES"))
        description = g_strdup("filesrc location=/nonexistent/quorvel-test-camera ! rawvideoparse");
    else if (g_getenv("QUORVEL_TEST_CAMERA_CAPS"))
        description = g_strdup("videotestsrc is-live=true pattern=ball");
    else if (frames && *frames)
        /* One file per frame, so that no buffer holds more than a frame; identity sync=true paces them at
         * their own time stamps, as a camera would. */
        description = g_strdup_printf("multifilesrc location=\"%s/%%05d.yuy2\" loop=true ! rawvideoparse format=yuy2 width=640 "
                                      "height=480 framerate=30/1 ! identity sync=true",
                                      frames);
    else
        description = g_strdup("videotestsrc is-live=true pattern=ball ! capsfilter caps=\"" TEST_CAMERA_CAPS "\"");
    GError* error = NULL;
    GstElement* bin = gst_parse_bin_from_description(description, TRUE, &error);
    g_free(description);
    if (!bin) {
        GST_ERROR("test camera: %s", error ? error->message : "cannot build");
        g_clear_error(&error);
        return NULL;
    }
    if (name) gst_object_set_name(GST_OBJECT(bin), name);
    return bin;
}

static void quorvel_test_camera_class_init(QuorvelTestCameraClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = test_camera_create_element;
}
static void quorvel_test_camera_init(QuorvelTestCamera* self) { (void)self; }

static GstDevice* new_test_camera(void) {
    const gchar* offered = g_getenv("QUORVEL_TEST_CAMERA_CAPS");
    GstCaps* caps = gst_caps_from_string(offered ? offered : TEST_CAMERA_CAPS);
    GstStructure* properties = gst_structure_new("properties", "is-default", G_TYPE_BOOLEAN, TRUE, NULL);
    GstDevice* device = g_object_new(quorvel_test_camera_get_type(), "display-name", "Quorvel test camera",
                                     "device-class", "Video/Source", "caps", caps, "properties", properties, NULL);
    gst_caps_unref(caps);
    gst_structure_free(properties);
    return device;
}

/* ---- the provider ---- */

typedef struct {
    GstDeviceProvider parent;
    GThread* watcher;
    GMutex lock;
    GCond wake;
    gboolean stopping;
    GstDevice* device; /* announced now, or NULL */
} QuorvelTestCameraProvider;
typedef struct {
    GstDeviceProviderClass parent_class;
} QuorvelTestCameraProviderClass;

G_DEFINE_TYPE(QuorvelTestCameraProvider, quorvel_test_camera_provider, GST_TYPE_DEVICE_PROVIDER)

static gboolean camera_present(void) {
    const gchar* control = g_getenv("QUORVEL_TEST_CAMERA_CONTROL");
    return !control || !*control || access(control, F_OK) == 0;
}

static GList* provider_probe(GstDeviceProvider* provider) {
    (void)provider;
    return camera_present() ? g_list_append(NULL, gst_object_ref_sink(new_test_camera())) : NULL;
}

/* Plugs the camera in or out as the control file comes and goes. */
static void update(QuorvelTestCameraProvider* self) {
    const gboolean present = camera_present();
    if (present && !self->device) {
        self->device = gst_object_ref(new_test_camera());
        gst_device_provider_device_add(GST_DEVICE_PROVIDER(self), self->device);
    } else if (!present && self->device) {
        gst_device_provider_device_remove(GST_DEVICE_PROVIDER(self), self->device);
        gst_object_unref(self->device);
        self->device = NULL;
    }
}

static gpointer watch(gpointer data) {
    QuorvelTestCameraProvider* self = data;
    g_mutex_lock(&self->lock);
    while (!self->stopping) {
        g_mutex_unlock(&self->lock);
        update(self);
        g_mutex_lock(&self->lock);
        g_cond_wait_until(&self->wake, &self->lock, g_get_monotonic_time() + 50 * G_TIME_SPAN_MILLISECOND);
    }
    g_mutex_unlock(&self->lock);
    return NULL;
}

static gboolean provider_start(GstDeviceProvider* provider) {
    QuorvelTestCameraProvider* self = (QuorvelTestCameraProvider*)provider;
    self->stopping = FALSE;
    update(self);
    self->watcher = g_thread_new("test-camera", watch, self);
    return TRUE;
}

static void provider_stop(GstDeviceProvider* provider) {
    QuorvelTestCameraProvider* self = (QuorvelTestCameraProvider*)provider;
    g_mutex_lock(&self->lock);
    self->stopping = TRUE;
    g_cond_signal(&self->wake);
    g_mutex_unlock(&self->lock);
    g_thread_join(self->watcher);
    self->watcher = NULL;
    if (self->device) {
        gst_device_provider_device_remove(provider, self->device);
        gst_object_unref(self->device);
        self->device = NULL;
    }
}

static void quorvel_test_camera_provider_class_init(QuorvelTestCameraProviderClass* klass) {
    GstDeviceProviderClass* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = provider_probe;
    dp->start = provider_start;
    dp->stop = provider_stop;
    gst_device_provider_class_set_static_metadata(dp, "Quorvel test camera", "Video/Source",
                                                  "A camera for tests that can be unplugged", "QuorvelApp");
}

static void quorvel_test_camera_provider_init(QuorvelTestCameraProvider* self) {
    g_mutex_init(&self->lock);
    g_cond_init(&self->wake);
}

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_device_provider_register(plugin, "quorveltestcameraprovider", GST_RANK_PRIMARY,
                                        quorvel_test_camera_provider_get_type());
}

#define PACKAGE "quorvel-test-camera"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quorveltestcamera, "A camera for QuorvelApp's tests", plugin_init,
                  "1.0", "LGPL", PACKAGE, "https://example.invalid/quorvel")
