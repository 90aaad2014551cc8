#include "QuorvelApp/landmarker/FaceLandmarkerCApi.h"

#include <cstdlib>

namespace quorvel {

const FaceLandmarkerCApi& faceLandmarkerLibrary() {
    static const FaceLandmarkerCApi api{
        &MpFaceLandmarkerCreate,
        &MpFaceLandmarkerDetectImage,
        &MpFaceLandmarkerCloseResult,
        &MpFaceLandmarkerClose,
        &MpImageCreateFromUint8Data,
        &MpImageFree,
        &MpErrorFree,
        [](void* p) { std::free(p); },
    };
    return api;
}

} // namespace quorvel
