// Used only by builds that leave the FaceLandmarker library out (QUORVEL_SUBSYSTEMS without it): every
// call fails with "unavailable", so the program runs on without a landmarker instead of failing to link.
#include "QuorvelApp/landmarker/FaceLandmarkerCApi.h"

#include <cstdlib>
#include <cstring>

namespace quorvel {
namespace {

MpStatus unavailable(char** errorMessage) {
    if (errorMessage) *errorMessage = strdup("The FaceLandmarker library is not part of this build");
    return kMpUnavailable;
}

} // namespace

const FaceLandmarkerCApi& faceLandmarkerLibrary() {
    static const FaceLandmarkerCApi api{
        [](FaceLandmarkerOptions*, MpFaceLandmarkerPtr*, char** message) { return unavailable(message); },
        [](MpFaceLandmarkerPtr, MpImagePtr, const ImageProcessingOptions*, FaceLandmarkerResult*, char** message) {
            return unavailable(message);
        },
        [](FaceLandmarkerResult*) { return MpStatus{kMpOk}; },
        [](MpFaceLandmarkerPtr, char**) { return MpStatus{kMpOk}; },
        [](int, int, int, const uint8_t*, int, MpImagePtr*, char** message) { return unavailable(message); },
        [](MpImagePtr) {},
        [](char* message) { std::free(message); },
        [](void* p) { std::free(p); },
    };
    return api;
}

} // namespace quorvel
