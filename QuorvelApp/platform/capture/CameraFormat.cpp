/*
 * Picks one fixed GStreamer caps entry from those a camera offers and wraps it in a move-only
 * CameraFormat that owns its caps. Each offered structure is copied and pinned to single values
 * near the minimum size and rate. Raw video is tried before MJPEG, and within one media type the
 * smallest area that meets the minimums wins. When none meets them, the first raw or JPEG
 * structure within the size limits is taken and marked as not preferred. Null or ANY caps, or no
 * usable structure, give an empty CameraFormat.
 */
#include "QuorvelApp/platform/capture/CameraFormat.h"

#include <utility>

namespace quorvel {

// The source is left with null caps, so only one object releases them.
CameraFormat::CameraFormat(CameraFormat&& other) noexcept
    : caps(std::exchange(other.caps, nullptr)), jpeg(other.jpeg), preferred(other.preferred),
      description(std::move(other.description)) {}

CameraFormat& CameraFormat::operator=(CameraFormat&& other) noexcept {
    if (this != &other) {
        // The caps this object already holds are released before it takes the other's.
        if (caps) gst_caps_unref(caps);
        caps = std::exchange(other.caps, nullptr);
        jpeg = other.jpeg;
        preferred = other.preferred;
        description = std::move(other.description);
    }
    return *this;
}

CameraFormat::~CameraFormat() {
    if (caps) gst_caps_unref(caps);
}

namespace {

struct Fixed {
    GstStructure* structure = nullptr;  // owned
    int width = 0, height = 0;
    double rate = 0;  // frames per second; 0 when the camera does not say
};

// One offered structure pinned to single values: the size nearest 640x480 and the rate nearest 30/1 that it
// allows (so a range that reaches them gives exactly them).
Fixed fixate(const GstStructure* offered) {
    Fixed fixed;
    // The copy belongs to the returned Fixed; the caller must free it or pass it to take().
    fixed.structure = gst_structure_copy(offered);
    GstStructure* s = fixed.structure;
    if (gst_structure_has_field(s, "width")) gst_structure_fixate_field_nearest_int(s, "width", kCameraMinWidth);
    if (gst_structure_has_field(s, "height")) gst_structure_fixate_field_nearest_int(s, "height", kCameraMinHeight);
    if (gst_structure_has_field(s, "framerate"))
        gst_structure_fixate_field_nearest_fraction(s, "framerate", kCameraMinRate, 1);
    // Whatever else is still open (pixel format, aspect, colorimetry): the first choice.
    for (int i = 0; i < gst_structure_n_fields(s); ++i) gst_structure_fixate_field(s, gst_structure_nth_field_name(s, i));
    gst_structure_get_int(s, "width", &fixed.width);
    gst_structure_get_int(s, "height", &fixed.height);
    int num = 0, den = 1;
    // A missing frame rate or a zero denominator leaves rate at 0, which meetsRule() rejects.
    if (gst_structure_get_fraction(s, "framerate", &num, &den) && den > 0) fixed.rate = double(num) / den;
    return fixed;
}

bool withinLimits(const Fixed& f) {
    return f.width >= 1 && f.height >= 1 && f.width <= kCameraMaxWidth && f.height <= kCameraMaxHeight;
}

bool meetsRule(const Fixed& f) {
    return withinLimits(f) && f.width >= kCameraMinWidth && f.height >= kCameraMinHeight && f.rate >= kCameraMinRate;
}

std::string describe(const Fixed& f, bool jpeg) {
    std::string text = jpeg ? "MJPEG" : "raw";
    // A pixel format string, when present, replaces the raw or MJPEG word, giving for example
    // "YUY2 640x480 at 30/1".
    if (const char* format = gst_structure_get_string(f.structure, "format")) text = format;
    text += " " + std::to_string(f.width) + "x" + std::to_string(f.height);
    int num = 0, den = 1;
    if (gst_structure_get_fraction(f.structure, "framerate", &num, &den))
        text += " at " + std::to_string(num) + "/" + std::to_string(den);
    return text;
}

CameraFormat take(Fixed& f, bool jpeg, bool preferred) {
    CameraFormat format;
    format.jpeg = jpeg;
    format.preferred = preferred;
    format.description = describe(f, jpeg);
    format.caps = gst_caps_new_empty();
    // The structure's ownership moves into the caps, and f is left null so the caller frees
    // nothing.
    gst_caps_append_structure(format.caps, std::exchange(f.structure, nullptr));
    return format;
}

} // namespace

CameraFormat chooseCameraFormat(const GstCaps* offered) {
    if (!offered || gst_caps_is_any(offered)) return {};
    const guint count = gst_caps_get_size(offered);
    for (const char* media : {"video/x-raw", "image/jpeg"}) {
        Fixed best;
        for (guint i = 0; i < count; ++i) {
            const GstStructure* s = gst_caps_get_structure(offered, i);
            if (!gst_structure_has_name(s, media)) continue;
            // Memory other than system memory (DMA buffers, GPU surfaces) cannot be read by videoconvert.
            GstCapsFeatures* features = gst_caps_get_features(offered, i);
            // A structure without features counts as system memory here.
            if (features && !gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY)) continue;
            Fixed f = fixate(s);
            // A later structure must have a strictly smaller area to replace the current best, so
            // ties keep the earlier one.
            if (meetsRule(f) && (!best.structure || f.width * f.height < best.width * best.height)) {
                if (best.structure) gst_structure_free(best.structure);
                best = f;
            } else {
                gst_structure_free(f.structure);
            }
        }
        // The first letter tells image/jpeg from video/x-raw.
        if (best.structure) return take(best, media[0] == 'i', true);
    }
    for (guint i = 0; i < count; ++i) {
        const GstStructure* s = gst_caps_get_structure(offered, i);
        const bool jpeg = gst_structure_has_name(s, "image/jpeg");
        if (!jpeg && !gst_structure_has_name(s, "video/x-raw")) continue;
        GstCapsFeatures* features = gst_caps_get_features(offered, i);
        if (features && !gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY)) continue;
        Fixed f = fixate(s);
        // This fallback checks only the 1x1 minimum and the maximum size; the minimum size and
        // rate are not required.
        if (withinLimits(f)) return take(f, jpeg, false);
        gst_structure_free(f.structure);
    }
    return {};
}

} // namespace quorvel
