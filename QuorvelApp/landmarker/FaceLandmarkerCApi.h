#pragma once
// The FaceLandmarker library's C interface as a table of functions. The bridge calls only through a table:
// the library's own functions by default, scripted ones in tests.
#include "FaceLandmarker/include/face_landmarker_c.h"

namespace quorvel {

struct FaceLandmarkerCApi {
    decltype(&MpFaceLandmarkerCreate) faceLandmarkerCreate = nullptr;
    decltype(&MpFaceLandmarkerDetectImage) faceLandmarkerDetectImage = nullptr;
    decltype(&MpFaceLandmarkerCloseResult) faceLandmarkerCloseResult = nullptr;
    decltype(&MpFaceLandmarkerClose) faceLandmarkerClose = nullptr;
    decltype(&MpImageCreateFromUint8Data) imageCreateFromUint8Data = nullptr;
    decltype(&MpImageFree) imageFree = nullptr;
    decltype(&MpErrorFree) errorFree = nullptr;
    // The C library's free, which releases messages of image creation.
    void (*cFree)(void*) = nullptr;
};

// The functions of libFaceLandmarker.
const FaceLandmarkerCApi& faceLandmarkerLibrary();

} // namespace quorvel
