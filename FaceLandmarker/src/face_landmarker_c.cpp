// The C interface, on top of FaceMeshEngine. Every entry catches everything: no exception crosses into C.
#include "face_landmarker_c.h"

#include "Blendshapes.h"
#include "FaceMeshEngine.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// The object behind a landmarker handle: the loaded engine plus the options copied at creation,
// read by every detection.
struct MpFaceLandmarkerInternal {
    std::unique_ptr<facelandmarker::FaceMeshEngine> engine;
    int numFaces = 1;
    float minDetection = 0.5f;
    float minPresence = 0.5f;
    bool blendshapes = false;
    // Only detection takes it; close deletes the handle without it, so a landmarker must not be
    // closed while another thread detects with it.
    std::mutex lock; // one detection at a time per landmarker
};

// The object behind an image handle; rgba holds exactly width * height * 4 bytes copied from the
// caller.
struct MpImageInternal {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

namespace {

// Uses malloc so the text is released with std::free (MpErrorFree); gives null instead of throwing
// when memory runs out.
char* copyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// A null errorMsg drops the message. Building the std::string argument can throw, so this is only
// called inside the try blocks.
MpStatus failWith(MpStatus status, const std::string& message, char** errorMsg) {
    if (errorMsg) *errorMsg = copyText(message);
    return status;
}

// For the catch blocks: builds the message with malloc only, so that reporting a failure (often running out
// of memory) cannot itself throw out of a C entry. The message is left null when even that fails.
MpStatus failWithoutThrowing(MpStatus status, const char* message, const char* detail, char** errorMsg) {
    if (!errorMsg) return status;
    // Joins message and detail, e.g. "face detection failed: " followed by the exception's what();
    // detail is "" when there is nothing to add.
    const std::size_t first = std::strlen(message), second = std::strlen(detail);
    *errorMsg = static_cast<char*>(std::malloc(first + second + 1));
    if (*errorMsg) {
        std::memcpy(*errorMsg, message, first);
        std::memcpy(*errorMsg + first, detail, second + 1);
    }
    return status;
}

// NaN fails both comparisons and is rejected like any value outside [0, 1].
bool validConfidence(float v) { return v >= 0.f && v <= 1.f; }

// Frees a result at any stage of filling: arrays come from calloc, so entries never reached are
// null and free does nothing with them, and each loop stops on a null outer array. Zeroing the
// struct makes a second call harmless; null is accepted.
void freeResult(FaceLandmarkerResult* r) {
    if (!r) return;
    for (uint32_t i = 0; r->face_landmarks && i < r->face_landmarks_count; ++i) std::free(r->face_landmarks[i].landmarks);
    std::free(r->face_landmarks);
    for (uint32_t i = 0; r->face_blendshapes && i < r->face_blendshapes_count; ++i) {
        Categories& c = r->face_blendshapes[i];
        for (uint32_t k = 0; c.categories && k < c.categories_count; ++k) {
            std::free(c.categories[k].category_name);
            std::free(c.categories[k].display_name);
        }
        std::free(c.categories);
    }
    std::free(r->face_blendshapes);
    for (uint32_t i = 0; r->facial_transformation_matrixes && i < r->facial_transformation_matrixes_count; ++i)
        std::free(r->facial_transformation_matrixes[i].data);
    std::free(r->facial_transformation_matrixes);
    std::memset(r, 0, sizeof *r);
}

// Zero elements give null with no allocation, matching a count of 0 in the result. calloc zeroes
// the memory so freeResult can walk a partly filled array; failure throws bad_alloc, caught by the
// entry points.
template <typename T> T* allocArray(std::size_t n) {
    if (n == 0) return nullptr;
    T* p = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace

extern "C" {

// Checks run in order and the first failure returns; *landmarker is written only at the very end,
// on success.
MpStatus MpFaceLandmarkerCreate(FaceLandmarkerOptions* options, MpFaceLandmarkerPtr* landmarker, char** errorMsg) {
    try {
        if (!options) return failWith(kMpInvalidArgument, "options are required", errorMsg);
        if (!landmarker) return failWith(kMpInvalidArgument, "a place for the landmarker handle is required", errorMsg);
        const BaseOptions& base = options->base_options;
        if (base.delegate == kMpDelegateGpu)
            return failWith(kMpUnimplemented, "the GPU delegate is not supported by this build; use the CPU delegate (0)",
                            errorMsg);
        if (base.delegate != kMpDelegateCpu)
            return failWith(kMpInvalidArgument, "unknown delegate " + std::to_string(base.delegate), errorMsg);
        if (options->running_mode == kMpRunningModeLiveStream || options->running_mode == kMpRunningModeVideo)
            return failWith(kMpUnimplemented,
                            "only the image running mode (1) is supported; video and live-stream modes are not",
                            errorMsg);
        if (options->running_mode != kMpRunningModeImage)
            return failWith(kMpInvalidArgument, "unknown running mode " + std::to_string(options->running_mode), errorMsg);
        if (options->result_callback)
            return failWith(kMpInvalidArgument, "a result callback is only for the live-stream mode", errorMsg);
        if (options->num_faces < 1)
            return failWith(kMpInvalidArgument, "the face count must be at least 1", errorMsg);
        if (!validConfidence(options->min_face_detection_confidence) ||
            !validConfidence(options->min_face_presence_confidence) ||
            !validConfidence(options->min_tracking_confidence))
            return failWith(kMpInvalidArgument, "minimum confidences must lie in [0, 1]", errorMsg);
        if (options->output_facial_transformation_matrixes)
            return failWith(kMpUnimplemented, "facial transformation matrices are not supported by this build", errorMsg);

        // An in-memory bundle takes precedence: when model_asset_buffer is set the path is ignored
        // and the bytes are copied, so the caller's buffer need not outlive this call.
        std::vector<std::uint8_t> bytes;
        const bool inMemory = base.model_asset_buffer != nullptr;
        if (inMemory) {
            if (base.model_asset_buffer_count == 0)
                return failWith(kMpInvalidArgument, "the in-memory model bundle is empty", errorMsg);
            bytes.assign(base.model_asset_buffer, base.model_asset_buffer + base.model_asset_buffer_count);
        } else if (!base.model_asset_path || !*base.model_asset_path) {
            return failWith(kMpInvalidArgument, "a model bundle path or in-memory bundle is required", errorMsg);
        }
        using facelandmarker::FaceMeshEngine;
        FaceMeshEngine::OpenError kind = FaceMeshEngine::OpenError::None;
        std::string why;
        // Exactly one source is passed: an empty path with the copied bytes, or the path with no
        // bytes.
        auto engine = FaceMeshEngine::create(inMemory ? std::string() : std::string(base.model_asset_path),
                                             inMemory ? &bytes : nullptr, &kind, &why);
        if (!engine) {
            // Only a missing file maps to kMpNotFound; every other open failure is reported as an
            // invalid argument with the engine's reason.
            const MpStatus status = kind == FaceMeshEngine::OpenError::NotFound ? kMpNotFound : kMpInvalidArgument;
            return failWith(status, why, errorMsg);
        }
        // If this allocation throws, the engine is still owned by its unique_ptr and is released
        // during unwinding.
        auto* handle = new MpFaceLandmarkerInternal();
        handle->engine = std::move(engine);
        handle->numFaces = options->num_faces;
        handle->minDetection = options->min_face_detection_confidence;
        handle->minPresence = options->min_face_presence_confidence;
        handle->blendshapes = options->output_face_blendshapes;
        *landmarker = handle;
        return kMpOk;
    } catch (const std::bad_alloc&) {
        return failWithoutThrowing(kMpResourceExhausted, "out of memory while creating the face landmarker", "",
                                   errorMsg);
    } catch (const std::exception& e) {
        return failWithoutThrowing(kMpInternal, "cannot create the face landmarker: ", e.what(), errorMsg);
    } catch (...) {
        return failWithoutThrowing(kMpInternal, "cannot create the face landmarker", "", errorMsg);
    }
}

MpStatus MpFaceLandmarkerDetectImage(MpFaceLandmarkerPtr landmarker, MpImagePtr image,
                                     const ImageProcessingOptions* processing, FaceLandmarkerResult* result,
                                     char** errorMsg) {
    // Built in this local and copied to *result only after everything succeeded, so a failure
    // leaves *result untouched. The copy hands the caller every array; whatever *result held
    // before is overwritten without being freed.
    FaceLandmarkerResult out{};
    try {
        if (!landmarker) return failWith(kMpInvalidArgument, "no landmarker", errorMsg);
        if (!image) return failWith(kMpInvalidArgument, "no image", errorMsg);
        if (!result) return failWith(kMpInvalidArgument, "no place for the result", errorMsg);
        if (processing && (processing->has_region_of_interest || processing->rotation_degrees != 0))
            return failWith(kMpUnimplemented, "regions of interest and rotation are not supported", errorMsg);
        // Held through detection and all filling of out; the argument checks above run without it.
        std::lock_guard<std::mutex> guard(landmarker->lock);
        auto faces = landmarker->engine->detect(image->rgba.data(), image->width, image->height, landmarker->numFaces,
                                                landmarker->minDetection, landmarker->minPresence);
        const std::size_t n = faces.size();
        // The count is set after the array exists, so if allocArray throws the count stays 0.
        out.face_landmarks = allocArray<NormalizedLandmarks>(n);
        out.face_landmarks_count = static_cast<uint32_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            NormalizedLandmarks& list = out.face_landmarks[i];
            list.landmarks = allocArray<NormalizedLandmark>(faces[i].points.size());
            list.landmarks_count = static_cast<uint32_t>(faces[i].points.size());
            for (std::size_t k = 0; k < faces[i].points.size(); ++k) {
                list.landmarks[k].x = faces[i].points[k][0];
                list.landmarks[k].y = faces[i].points[k][1];
                list.landmarks[k].z = faces[i].points[k][2];
            }
        }
        // With no faces no blendshape array is made; it stays null with count 0.
        if (landmarker->blendshapes && n > 0) {
            out.face_blendshapes = allocArray<Categories>(n);
            out.face_blendshapes_count = static_cast<uint32_t>(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Computed per face from that face and the image size, still under the lock.
                auto scores = facelandmarker::estimateBlendshapes(faces[i], image->width, image->height);
                Categories& c = out.face_blendshapes[i];
                c.categories = allocArray<Category>(scores.size());
                c.categories_count = static_cast<uint32_t>(scores.size());
                for (std::size_t k = 0; k < scores.size(); ++k) {
                    c.categories[k].index = scores[k].index;
                    c.categories[k].score = scores[k].score;
                    c.categories[k].category_name = copyText(scores[k].name);
                    c.categories[k].display_name = nullptr;
                    // copyText reports failure by null; it becomes bad_alloc here so the catch
                    // below frees everything built so far.
                    if (!c.categories[k].category_name) throw std::bad_alloc();
                }
            }
        }
    } catch (const std::bad_alloc&) {
        freeResult(&out);
        return failWithoutThrowing(kMpResourceExhausted, "out of memory during face detection", "", errorMsg);
    } catch (const std::exception& e) {
        freeResult(&out);
        return failWithoutThrowing(kMpInternal, "face detection failed: ", e.what(), errorMsg);
    } catch (...) {
        freeResult(&out);
        return failWithoutThrowing(kMpInternal, "face detection failed", "", errorMsg);
    }
    *result = out;
    return kMpOk;
}

// Null is accepted and the result is zeroed, so closing twice is harmless; always returns kMpOk.
MpStatus MpFaceLandmarkerCloseResult(FaceLandmarkerResult* result) {
    freeResult(result);
    return kMpOk;
}

// errorMsg is never written; deleting a null handle does nothing.
MpStatus MpFaceLandmarkerClose(MpFaceLandmarkerPtr landmarker, char** errorMsg) {
    (void)errorMsg;
    delete landmarker;
    return kMpOk;
}

MpStatus MpImageCreateFromUint8Data(int format, int width, int height, const uint8_t* pixelData, int pixelDataSize,
                                    MpImagePtr* image, char** errorMsg) {
    try {
        if (!image) return failWith(kMpInvalidArgument, "a place for the image is required", errorMsg);
        if (format != kMpImageFormatSrgba)
            return failWith(kMpInvalidArgument, "only SRGBA images (format 2) are supported", errorMsg);
        if (width <= 0 || height <= 0)
            return failWith(kMpInvalidArgument, "image width and height must be positive", errorMsg);
        if (!pixelData) return failWith(kMpInvalidArgument, "no pixel data", errorMsg);
        // Computed in long long because 40000 x 40000 x 4 is 6.4e9, beyond int. As pixelDataSize
        // is an int, an image needing more than INT_MAX bytes is always rejected as too short.
        const long long needed = static_cast<long long>(width) * height * 4;
        if (pixelDataSize < 0 || static_cast<long long>(pixelDataSize) < needed)
            return failWith(kMpInvalidArgument,
                            "pixel data too short: " + std::to_string(pixelDataSize) + " bytes for " +
                                std::to_string(width) + "x" + std::to_string(height) + " RGBA (" +
                                std::to_string(needed) + " needed)",
                            errorMsg);
        // Owned until it is handed over: a failed pixel copy must not leak the image.
        auto img = std::make_unique<MpImageInternal>();
        img->width = width;
        img->height = height;
        // Only the first `needed` bytes are copied; extra bytes are ignored and the caller keeps
        // its buffer.
        img->rgba.assign(pixelData, pixelData + needed);
        *image = img.release();
        return kMpOk;
    } catch (const std::bad_alloc&) {
        return failWithoutThrowing(kMpResourceExhausted, "out of memory for the image", "", errorMsg);
    } catch (const std::exception& e) {
        return failWithoutThrowing(kMpInternal, "cannot create the image: ", e.what(), errorMsg);
    } catch (...) {
        return failWithoutThrowing(kMpInternal, "cannot create the image", "", errorMsg);
    }
}

// Deleting null is harmless; the pixel copy goes with the image.
void MpImageFree(MpImagePtr image) { delete image; }

// Every message from these entries comes from malloc, so free releases it; null is accepted.
void MpErrorFree(char* errorMsg) { std::free(errorMsg); }

} // extern "C"
