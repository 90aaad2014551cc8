/*
 * Implements the scripted C interface as a static function table whose entries forward, through
 * the file-level `active` pointer, to the ScriptedFaceLandmarkerC constructed most recently. Each
 * hook appends its name to `calls`, records its arguments, and then either fails as scripted or
 * succeeds. A failure hands out a strdup'd message remembered in liveMessages_ until onFree sees
 * it. A successful detection keeps its result in open_ until closeResult overwrites and drops it.
 * The destructor reports leaked messages, bad frees and unclosed results, then clears `active`.
 */
#include "ScriptedFaceLandmarkerC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quorvel::test {
namespace {

// Set by each constructor and cleared by each destructor; every table entry goes through it.
ScriptedFaceLandmarkerC* active = nullptr;
// Only its address is used, as a landmarker handle that is non-null and the same for every
// instance.
int handleTarget = 0;

// A table function called with no live script records a test failure and aborts, since there is no
// script to answer the call.
ScriptedFaceLandmarkerC& script() {
    if (!active) {
        ADD_FAILURE() << "C interface called without an active script";
        std::abort();
    }
    return *active;
}

} // namespace

ScriptedFaceLandmarkerC::ScriptedFaceLandmarkerC() : handle(reinterpret_cast<MpFaceLandmarkerPtr>(&handleTarget)) {
    active = this;
}

ScriptedFaceLandmarkerC::~ScriptedFaceLandmarkerC() {
    // Leaked messages are reported and then freed, so the leak fails the test without leaking
    // memory.
    for (const auto& [pointer, text] : liveMessages_) {
        ADD_FAILURE() << "message never freed: " << text;
        std::free(const_cast<void*>(pointer));
    }
    EXPECT_EQ(badFrees, 0) << "something other than a live message was freed";
    EXPECT_FALSE(open_) << "a detection result was never closed";
    active = nullptr;
}

// The lambdas capture nothing, so they convert to plain function pointers; that is why they reach
// the script through script() and not through `this`. The entries must stay in the field order of
// FaceLandmarkerCApi.
const FaceLandmarkerCApi& ScriptedFaceLandmarkerC::api() {
    static const FaceLandmarkerCApi table{
        [](FaceLandmarkerOptions* o, MpFaceLandmarkerPtr* l, char** m) { return script().onCreate(o, l, m); },
        [](MpFaceLandmarkerPtr l, MpImagePtr i, const ImageProcessingOptions* o, FaceLandmarkerResult* r, char** m) {
            return script().onDetect(l, i, o, r, m);
        },
        [](FaceLandmarkerResult* r) { return script().onCloseResult(r); },
        [](MpFaceLandmarkerPtr l, char** m) { return script().onClose(l, m); },
        [](int f, int w, int h, const std::uint8_t* p, int s, MpImagePtr* i, char** m) {
            return script().onImageCreate(f, w, h, p, s, i, m);
        },
        [](MpImagePtr i) { script().onImageFree(i); },
        [](char* m) { script().onFree(m, "MpErrorFree"); },
        [](void* m) { script().onFree(m, "free"); },
    };
    return table;
}

int ScriptedFaceLandmarkerC::count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// Allocates only when a message is scripted and the caller gave a slot. The text is stored with
// the pointer so that onFree can record it by text. The scripted status is returned as it is.
MpStatus ScriptedFaceLandmarkerC::failWith(const ScriptedFailure& failure, char** message) {
    if (failure.message && message) {
        char* copy = strdup(failure.message->c_str());
        liveMessages_[copy] = *failure.message;
        *message = copy;
    }
    return failure.status;
}

MpStatus ScriptedFaceLandmarkerC::onCreate(FaceLandmarkerOptions* o, MpFaceLandmarkerPtr* landmarker, char** message) {
    calls.push_back("create");
    // A copy of the options; modelPath becomes "<null>" when no path pointer was passed.
    options = *o;
    modelPath = o->base_options.model_asset_path ? o->base_options.model_asset_path : "<null>";
    // A failed create leaves *landmarker untouched.
    if (create.status != kMpOk) return failWith(create, message);
    *landmarker = handle;
    return kMpOk;
}

MpStatus ScriptedFaceLandmarkerC::onDetect(MpFaceLandmarkerPtr landmarker, MpImagePtr image,
                                           const ImageProcessingOptions* processingOptions,
                                           FaceLandmarkerResult* result, char** message) {
    calls.push_back("detect");
    // Stores the options pointer as given; it is not a copy.
    detectCalls.push_back({landmarker, image, processingOptions});
    // Runs before the script step is taken, so a test can act while a detection is in progress.
    if (duringDetect) duringDetect();
    // An empty script yields a default step: success with no faces and no blendshapes.
    ScriptedDetect step = detects.empty() ? ScriptedDetect{} : detects.front();
    if (!detects.empty()) detects.pop_front();
    if (step.failure.status != kMpOk) {
        // Poison the record: a bridge that reads it after a failure reads nonsense.
        std::memset(result, 0xA5, sizeof *result);
        return failWith(step.failure, message);
    }
    // Checked only on success. Each successful detection must be closed before the next one.
    EXPECT_FALSE(open_) << "the previous result was never closed";

    Storage s;
    const ScriptedResult& r = step.result;
    for (const auto& face : r.faces) {
        std::vector<NormalizedLandmark> points;
        for (const auto& p : face) {
            NormalizedLandmark l{};
            l.x = p[0];
            l.y = p[1];
            l.z = p[2];
            points.push_back(l);
        }
        s.landmarks.push_back(std::move(points));
    }
    for (const auto& list : r.blendshapes) {
        std::vector<Category> categories;
        for (const auto& c : list) {
            Category category{};
            category.index = c.index;
            category.score = c.score;
            // A missing name leaves category_name null. names is a deque, so emplace_back keeps
            // earlier strings in place and their data() pointers stay valid.
            if (c.name) category.category_name = s.names.emplace_back(*c.name).data();
            category.display_name = s.names.emplace_back("display").data();
            categories.push_back(category);
        }
        s.categories.push_back(std::move(categories));
    }
    // The lists point into the landmark and category vectors, which are complete by now. The
    // blendshape count can differ from the face count.
    for (auto& l : s.landmarks) s.landmarkLists.push_back({l.data(), static_cast<std::uint32_t>(l.size())});
    for (auto& c : s.categories) s.categoryLists.push_back({c.data(), static_cast<std::uint32_t>(c.size())});
    // Moving the Storage carries the vectors' buffers along, so the data() pointers taken above
    // still point into open_.
    open_ = std::move(s);
    result->face_landmarks = open_->landmarkLists.data();
    result->face_landmarks_count = static_cast<std::uint32_t>(open_->landmarkLists.size());
    result->face_blendshapes = open_->categoryLists.data();
    result->face_blendshapes_count = static_cast<std::uint32_t>(open_->categoryLists.size());
    return kMpOk;
}

MpStatus ScriptedFaceLandmarkerC::onCloseResult(FaceLandmarkerResult* result) {
    calls.push_back("closeResult");
    // Closing with no open result is a test failure, but the record is still zeroed.
    EXPECT_TRUE(open_) << "closed a result that was not handed out";
    if (open_) {
        // Overwrite what the result pointed to, so faces that kept pointers into it would show garbage.
        for (auto& list : open_->landmarks) {
            // Before the storage is dropped, coordinates become NaN, scores -1 and names '#', so a
            // face built from kept pointers shows values no real result has.
            for (auto& p : list) p.x = p.y = p.z = std::nanf("");
        }
        for (auto& list : open_->categories) {
            for (auto& c : list) c.score = -1;
        }
        for (auto& name : open_->names) std::fill(name.begin(), name.end(), '#');
        open_.reset();
    }
    // The caller's record is zeroed whether or not a result was open.
    std::memset(result, 0, sizeof *result);
    return kMpOk;
}

MpStatus ScriptedFaceLandmarkerC::onClose(MpFaceLandmarkerPtr landmarker, char** message) {
    calls.push_back("close");
    closedHandles.push_back(landmarker);
    // Close always succeeds. It records the handle and whether a message slot was passed.
    closeHadMessageSlot.push_back(message != nullptr);
    return kMpOk;
}

MpStatus ScriptedFaceLandmarkerC::onImageCreate(int format, int width, int height, const std::uint8_t* pixels,
                                                int size, MpImagePtr* image, char** message) {
    calls.push_back("imageCreate");
    ImageCall call{format, width, height, size, pixels, {}};
    // Pixel bytes are copied only for non-null pixels with a size from 1 up to 1 << 20. Larger
    // images keep only the pointer and byte count.
    if (pixels && size > 0 && size <= (1 << 20)) call.bytes.assign(pixels, pixels + size);
    images.push_back(std::move(call));
    if (imageCreate.status != kMpOk) return failWith(imageCreate, message);
    *image = reinterpret_cast<MpImagePtr>(static_cast<std::uintptr_t>(0x1000 * nextImage_++));
    return kMpOk;
}

void ScriptedFaceLandmarkerC::onImageFree(MpImagePtr image) {
    calls.push_back("imageFree");
    freedImages.push_back(image);
}

void ScriptedFaceLandmarkerC::onFree(void* message, const char* by) {
    // A pointer that is not a live message, including a second free of the same message, only
    // raises badFrees and is not freed.
    auto it = liveMessages_.find(message);
    if (it == liveMessages_.end()) {
        ++badFrees;
        return;
    }
    // Keyed by text, so two messages with the same text keep only the last freer.
    freedMessages[it->second] = by;
    liveMessages_.erase(it);
    std::free(message);
}

} // namespace quorvel::test
