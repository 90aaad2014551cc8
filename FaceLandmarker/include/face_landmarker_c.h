/* The face-landmarker C interface of the FaceLandmarker shared library: create a landmarker from a
 * model bundle, detect faces in one image, read landmarks and blendshape scores, free what was made.
 * Every call returns a status: 0 on success, otherwise a canonical status code (1 to 16). A failing call
 * that takes a message slot puts a heap copy of its message there; the caller frees it with MpErrorFree
 * (or the C library's free). */
#ifndef QUORVEL_FACE_LANDMARKER_C_H
#define QUORVEL_FACE_LANDMARKER_C_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MP_EXPORT __attribute__((visibility("default")))

typedef int MpStatus;
enum {
  kMpOk = 0,
  kMpCancelled = 1,
  kMpUnknown = 2,
  kMpInvalidArgument = 3,
  kMpDeadlineExceeded = 4,
  kMpNotFound = 5,
  kMpAlreadyExists = 6,
  kMpPermissionDenied = 7,
  kMpResourceExhausted = 8,
  kMpFailedPrecondition = 9,
  kMpAborted = 10,
  kMpOutOfRange = 11,
  kMpUnimplemented = 12,
  kMpInternal = 13,
  kMpUnavailable = 14,
  kMpDataLoss = 15,
  kMpUnauthenticated = 16,
};

typedef struct MpFaceLandmarkerInternal* MpFaceLandmarkerPtr;
typedef struct MpImageInternal* MpImagePtr;

enum MpImageFormat {
  kMpImageFormatUnknown = 0,
  kMpImageFormatSrgb = 1,
  kMpImageFormatSrgba = 2,
};

enum MpDelegate { kMpDelegateCpu = 0, kMpDelegateGpu = 1 };

enum MpRunningMode { kMpRunningModeImage = 1, kMpRunningModeVideo = 2, kMpRunningModeLiveStream = 3 };

struct BaseOptions {
  const char* model_asset_buffer;        /* in-memory bundle, or null */
  unsigned int model_asset_buffer_count; /* its size in bytes */
  const char* model_asset_path;          /* bundle path (UTF-8), or null; copied by Create */
  int delegate;                          /* enum MpDelegate */
};

struct NormalizedLandmark {
  float x; /* fraction of the image width */
  float y; /* fraction of the image height */
  float z; /* depth relative to the face centre, in units of the image width */
  bool has_visibility;
  float visibility;
  bool has_presence;
  float presence;
  const char* name;
};

struct NormalizedLandmarks {
  struct NormalizedLandmark* landmarks;
  uint32_t landmarks_count;
};

struct Category {
  int index;
  float score;
  char* category_name; /* may be null */
  char* display_name;  /* may be null */
};

struct Categories {
  struct Category* categories;
  uint32_t categories_count;
};

struct Matrix {
  uint32_t rows;
  uint32_t cols;
  float* data; /* column-major */
};

struct FaceLandmarkerResult {
  struct NormalizedLandmarks* face_landmarks;
  uint32_t face_landmarks_count;
  struct Categories* face_blendshapes;
  uint32_t face_blendshapes_count;
  struct Matrix* facial_transformation_matrixes;
  uint32_t facial_transformation_matrixes_count;
};

struct ImageProcessingOptions {
  bool has_region_of_interest;
  float roi_left, roi_top, roi_right, roi_bottom;
  int rotation_degrees;
};

typedef void (*MpFaceLandmarkerResultCallback)(MpStatus status, const struct FaceLandmarkerResult* result,
                                              MpImagePtr image, int64_t timestamp_ms, const char* error_msg);

struct FaceLandmarkerOptions {
  struct BaseOptions base_options;
  int running_mode; /* enum MpRunningMode */
  int num_faces;
  float min_face_detection_confidence;
  float min_face_presence_confidence;
  float min_tracking_confidence;
  bool output_face_blendshapes;
  bool output_facial_transformation_matrixes;
  MpFaceLandmarkerResultCallback result_callback; /* live-stream mode only */
};

/* Writes *landmarker only on success. Supports the CPU delegate and the image running mode; a GPU
 * delegate, video or live-stream mode, a result callback or transformation matrices are refused. */
MP_EXPORT MpStatus MpFaceLandmarkerCreate(struct FaceLandmarkerOptions* options, MpFaceLandmarkerPtr* landmarker,
                                          char** error_msg);
/* Synchronous. An image without a face is a success with face_landmarks_count 0. On success the result
 * owns its arrays and texts until MpFaceLandmarkerCloseResult; on failure the result is not touched. */
MP_EXPORT MpStatus MpFaceLandmarkerDetectImage(MpFaceLandmarkerPtr landmarker, MpImagePtr image,
                                               const struct ImageProcessingOptions* image_processing_options,
                                               struct FaceLandmarkerResult* result, char** error_msg);
MP_EXPORT MpStatus MpFaceLandmarkerCloseResult(struct FaceLandmarkerResult* result);
MP_EXPORT MpStatus MpFaceLandmarkerClose(MpFaceLandmarkerPtr landmarker, char** error_msg);

/* Copies the pixels. Only SRGBA (kMpImageFormatSrgba, 4 bytes per pixel, rows tightly packed) is
 * accepted. Refuses a null pointer, a non-positive size, or pixel_data_size below width * height * 4. */
MP_EXPORT MpStatus MpImageCreateFromUint8Data(int format, int width, int height, const uint8_t* pixel_data,
                                              int pixel_data_size, MpImagePtr* image, char** error_msg);
MP_EXPORT void MpImageFree(MpImagePtr image);
MP_EXPORT void MpErrorFree(char* error_msg);

#ifdef __cplusplus
}
#endif

#endif
