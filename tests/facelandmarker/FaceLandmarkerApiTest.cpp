// The C interface's contract without real models: every refusal of Create and of image creation, with
// its status and message, and the handle left untouched.
#include "face_landmarker_c.h"
#include "facelandmarker/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// An arbitrary non-null handle value that is never dereferenced; the tests compare the handle with
// it afterwards to show that a refused Create left the caller's variable unwritten.
MpFaceLandmarkerPtr sentinel() { return reinterpret_cast<MpFaceLandmarkerPtr>(0x1234); }

// One way to make Create refuse: a change to valid image-mode options or to the temporary
// directory, the status it must return, and a fragment its message must contain.
struct CreateCase {
    const char* name;
    // Receives the valid options and the empty temporary directory. It may change one option field
    // or write bundle.task into the directory before Create runs.
    std::function<void(FaceLandmarkerOptions&, const fltest::TempDir&)> setup;
    MpStatus status;
    const char* messagePart;
};

class CreateRefusal : public testing::TestWithParam<CreateCase> {};

// The options point at bundle.task inside a fresh, empty directory. A case that writes nothing
// there therefore tests a missing file.
TEST_P(CreateRefusal, FailsWithStatusAndMessageAndLeavesHandleAlone) {
    fltest::TempDir dir;
    std::string path = dir.file("bundle.task");
    // The options keep only path.c_str(), so path must stay alive until the last Create call in
    // this test.
    FaceLandmarkerOptions o = fltest::imageModeOptions(path.c_str());
    GetParam().setup(o, dir);
    MpFaceLandmarkerPtr handle = sentinel();
    char* message = nullptr;
    EXPECT_EQ(MpFaceLandmarkerCreate(&o, &handle, &message), GetParam().status);
    // A refusal must not write the handle, not even with nullptr.
    EXPECT_EQ(handle, sentinel());
    ASSERT_NE(message, nullptr);
    // A substring match keeps each case tied to its reason without fixing the whole wording; the
    // full message is printed on failure.
    EXPECT_NE(std::string(message).find(GetParam().messagePart), std::string::npos) << message;
    MpErrorFree(message);
    // The same refusal without a message slot.
    EXPECT_EQ(MpFaceLandmarkerCreate(&o, &handle, nullptr), GetParam().status);
    EXPECT_EQ(handle, sentinel());
}

// Turns a string into the byte vector that writeFile and writeZip take.
std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// Each table holds one value, so the BadTables case expects the "wrong size" refusal from the
// table check rather than a missing-entry error.
const std::vector<std::uint8_t> kTables = text("lips 0\nleft_eye 0\n"); // incomplete on purpose

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

// Each case changes exactly one field of otherwise valid options. The reported status and message
// can therefore only come from that field.
INSTANTIATE_TEST_SUITE_P(
    Options, CreateRefusal,
    testing::Values(
        CreateCase{"GpuDelegate", [](auto& o, auto&) { o.base_options.delegate = kMpDelegateGpu; }, kMpUnimplemented, "GPU"},
        CreateCase{"UnknownDelegate", [](auto& o, auto&) { o.base_options.delegate = 7; }, kMpInvalidArgument, "delegate"},
        CreateCase{"LiveStream", [](auto& o, auto&) { o.running_mode = kMpRunningModeLiveStream; }, kMpUnimplemented, "live-stream"},
        CreateCase{"VideoMode", [](auto& o, auto&) { o.running_mode = kMpRunningModeVideo; }, kMpUnimplemented, "image running mode"},
        CreateCase{"NoRunningMode", [](auto& o, auto&) { o.running_mode = 0; }, kMpInvalidArgument, "running mode"},
        CreateCase{"Callback", [](auto& o, auto&) { o.result_callback = [](MpStatus, const FaceLandmarkerResult*, MpImagePtr, int64_t, const char*) {}; },
                   kMpInvalidArgument, "callback"},
        CreateCase{"NoFaces", [](auto& o, auto&) { o.num_faces = 0; }, kMpInvalidArgument, "face count"},
        CreateCase{"ConfidenceAboveOne", [](auto& o, auto&) { o.min_face_presence_confidence = 1.5f; }, kMpInvalidArgument, "confidence"},
        CreateCase{"ConfidenceNegative", [](auto& o, auto&) { o.min_face_detection_confidence = -0.1f; }, kMpInvalidArgument, "confidence"},
        CreateCase{"Matrices", [](auto& o, auto&) { o.output_facial_transformation_matrixes = true; }, kMpUnimplemented, "matri"},
        CreateCase{"NoModel", [](auto& o, auto&) { o.base_options.model_asset_path = nullptr; }, kMpInvalidArgument, "model bundle"},
        CreateCase{"EmptyBuffer", [](auto& o, auto&) { o.base_options.model_asset_buffer = "x"; o.base_options.model_asset_buffer_count = 0; },
                   kMpInvalidArgument, "empty"}),
    [](const auto& p) { return std::string(p.param.name); });

// These cases reach the bundle itself: missing, a directory, not a zip, or a zip lacking or
// damaging one required entry. The Directory case keeps its path in a static string because the
// options hold only a pointer that must outlive the setup lambda.
INSTANTIATE_TEST_SUITE_P(
    Bundle, CreateRefusal,
    testing::Values(
        CreateCase{"MissingFile", [](auto&, auto&) {}, kMpNotFound, "not found"},
        CreateCase{"Directory", [](auto& o, auto& d) { static std::string p; p = d.path.string(); o.base_options.model_asset_path = p.c_str(); }, kMpNotFound, "not a file"},
        CreateCase{"NotAZip", [](auto&, auto& d) { fltest::writeFile(d.file("bundle.task"), text("just some text, no zip")); },
                   kMpInvalidArgument, "not a valid zip"},
        CreateCase{"EmptyFile", [](auto&, auto& d) { fltest::writeFile(d.file("bundle.task"), {}); }, kMpInvalidArgument, "zip"},
        CreateCase{"ZipWithoutModels", [](auto&, auto& d) { fltest::writeZip(d.file("bundle.task"), {{"readme.txt", text("hello")}}); },
                   kMpNotFound, "face_detector.tflite"},
        CreateCase{"ZipWithoutLandmarkModel",
                   [](auto&, auto& d) { fltest::writeZip(d.file("bundle.task"), {{"face_detector.tflite", text("TFL3")}}); },
                   kMpNotFound, "face_landmarks_detector.tflite"},
        CreateCase{"ZipWithoutTables",
                   [](auto&, auto& d) {
                       // The two models are placeholder bytes. Because the expected refusal names
                       // the missing tables, the entries must be looked up before any model bytes
                       // are parsed.
                       fltest::writeZip(d.file("bundle.task"), {{"face_detector.tflite", text("12345678")},
                                                                {"face_landmarks_detector.tflite", text("12345678")}});
                   },
                   kMpNotFound, "landmarks_refinement.txt"},
        CreateCase{"BadTables",
                   [](auto&, auto& d) {
                       // The refusal is expected to come from the incomplete tables while both
                       // models are still placeholders, so the tables are read before the models
                       // are parsed.
                       fltest::writeZip(d.file("bundle.task"), {{"face_detector.tflite", text("12345678")},
                                                                {"face_landmarks_detector.tflite", text("12345678")},
                                                                {"landmarks_refinement.txt", kTables}});
                   },
                   kMpInvalidArgument, "wrong size"},
        CreateCase{"GarbageModels",
                   [](auto&, auto& d) {
                       auto fixture = fltest::bundleEntries(); // real tables when the bundle exists
                       // operator[] on a missing key would insert an empty vector, so count()
                       // guards the lookup; without the real bundle the tables start empty.
                       std::vector<std::uint8_t> tables = fixture.count("landmarks_refinement.txt")
                           ? fixture["landmarks_refinement.txt"] : std::vector<std::uint8_t>{};
                       // Builds tables that must pass the size checks: 80 lips values, 71 for each
                       // eye, 5 for each iris and 1 for each iris depth. The refusal then has to
                       // come from the detector model bytes.
                       if (tables.empty()) {
                           std::string s = "lips";
                           for (int i = 0; i < 80; ++i) s += " 0";
                           s += "\nleft_eye";
                           for (int i = 0; i < 71; ++i) s += " 0";
                           s += "\nright_eye";
                           for (int i = 0; i < 71; ++i) s += " 0";
                           s += "\nleft_iris 1 2 3 4 5\nleft_iris_depth 1\nright_iris 1 2 3 4 5\nright_iris_depth 1\n";
                           tables = text(s);
                       }
                       fltest::writeZip(d.file("bundle.task"), {{"face_detector.tflite", text("garbage-not-a-model")},
                                                                {"face_landmarks_detector.tflite", text("garbage")},
                                                                {"landmarks_refinement.txt", tables}});
                   },
                   kMpInvalidArgument, "face_detector.tflite: not a TensorFlow Lite model"},
        CreateCase{"InMemoryNotAZip",
                   [](auto& o, auto&) {
                       // Static, because the options keep only the pointer, and it must still be
                       // valid when Create runs after this lambda returns.
                       static const char junk[] = "definitely not a zip archive";
                       o.base_options.model_asset_buffer = junk;
                       // sizeof counts the terminating NUL, so the count is 29 bytes: 28
                       // characters plus one.
                       o.base_options.model_asset_buffer_count = sizeof junk;
                   },
                   kMpInvalidArgument, "not a zip"}),
    [](const auto& p) { return std::string(p.param.name); });

// Null options must be refused without writing the handle. A null handle place must be refused as
// well.
TEST(CreateArguments, NullOptionsOrHandlePlaceAreRefused) {
    char* message = nullptr;
    MpFaceLandmarkerPtr handle = sentinel();
    EXPECT_EQ(MpFaceLandmarkerCreate(nullptr, &handle, &message), kMpInvalidArgument);
    EXPECT_EQ(handle, sentinel());
    ASSERT_NE(message, nullptr);
    MpErrorFree(message);
    // The bundle path does not exist, yet the expected status is kMpInvalidArgument rather than
    // kMpNotFound. The null handle place is therefore rejected before the file is looked for.
    FaceLandmarkerOptions o = fltest::imageModeOptions("/nonexistent.task");
    message = nullptr;
    EXPECT_EQ(MpFaceLandmarkerCreate(&o, nullptr, &message), kMpInvalidArgument);
    ASSERT_NE(message, nullptr);
    MpErrorFree(message);
}

// A refused image: format, dimensions, whether real pixels or nullptr are passed, the byte count
// the caller claims, and a fragment of the expected message.
struct ImageCase {
    const char* name;
    int format, width, height;
    bool pixels;
    int size;
    const char* messagePart;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageRefusal : public testing::TestWithParam<ImageCase> {};

// Every case must fail, leave the image variable unwritten, and give a message. The call is then
// repeated without a message slot.
TEST_P(ImageRefusal, IsRefusedWithMessage) {
    const ImageCase& c = GetParam();
    // 64×64×4 = 16384 bytes are enough for every case except ProductOverflows, whose claimed size
    // far exceeds the buffer. That case must be refused from the numbers alone, before any pixel
    // is read.
    std::vector<std::uint8_t> buffer(64 * 64 * 4, 7);
    // A sentinel like the one in the Create tests, used to show that a refused creation does not
    // write the image pointer.
    MpImagePtr image = reinterpret_cast<MpImagePtr>(0x99);
    char* message = nullptr;
    EXPECT_NE(MpImageCreateFromUint8Data(c.format, c.width, c.height, c.pixels ? buffer.data() : nullptr, c.size, &image,
                                         &message),
              kMpOk);
    EXPECT_EQ(image, reinterpret_cast<MpImagePtr>(0x99));
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find(c.messagePart), std::string::npos) << message;
    std::free(message); // the adapter frees image-creation messages with free()
    EXPECT_NE(MpImageCreateFromUint8Data(c.format, c.width, c.height, c.pixels ? buffer.data() : nullptr, c.size, &image,
                                         nullptr),
              kMpOk);
}

// For ProductOverflows, 65536 × 8192 × 4 = 2147483648 bytes, one more than the largest int count
// of 2147483647. The case expects "too short" rather than a need that wrapped to a small or
// negative number. The last case shows that only the four-channel SRGBA format is accepted.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageRefusal,
    testing::Values(ImageCase{"NullPixels", kMpImageFormatSrgba, 8, 8, false, 8 * 8 * 4, "no pixel data"},
                    ImageCase{"OneByteShort", kMpImageFormatSrgba, 8, 8, true, 8 * 8 * 4 - 1, "too short"},
                    ImageCase{"RgbSizedBuffer", kMpImageFormatSrgba, 8, 8, true, 8 * 8 * 3, "too short"},
                    ImageCase{"NegativeSize", kMpImageFormatSrgba, 8, 8, true, -1, "too short"},
                    ImageCase{"ZeroWidth", kMpImageFormatSrgba, 0, 8, true, 64, "positive"},
                    ImageCase{"NegativeHeight", kMpImageFormatSrgba, 8, -2, true, 64, "positive"},
                    // 2^31 bytes and more cannot be described by the int byte count.
                    ImageCase{"ProductOverflows", kMpImageFormatSrgba, 65536, 8192, true, 2147483647, "too short"},
                    ImageCase{"RgbFormat", kMpImageFormatSrgb, 8, 8, true, 8 * 8 * 4, "SRGBA"}),
    [](const auto& p) { return std::string(p.param.name); });

// 5 × 3 × 4 = 60 bytes: a count exactly equal to the need is accepted.
TEST(Images, ExactSizeIsAcceptedAndFreed) {
    std::vector<std::uint8_t> buffer(5 * 3 * 4, 1);
    MpImagePtr image = nullptr;
    char* message = nullptr;
    ASSERT_EQ(MpImageCreateFromUint8Data(kMpImageFormatSrgba, 5, 3, buffer.data(), 60, &image, &message), kMpOk);
    EXPECT_EQ(message, nullptr);
    ASSERT_NE(image, nullptr);
    MpImageFree(image);
    // Freeing a null message is expected to be harmless.
    MpErrorFree(nullptr);
}

// Filling the result with 0xAB makes any write by the refused call show up in the byte-for-byte
// comparison. Closing a null landmarker is expected to succeed.
TEST(Detect, MissingArgumentsFailWithoutTouchingTheResult) {
    FaceLandmarkerResult result;
    std::memset(&result, 0xAB, sizeof result);
    FaceLandmarkerResult before = result;
    char* message = nullptr;
    EXPECT_EQ(MpFaceLandmarkerDetectImage(nullptr, nullptr, nullptr, &result, &message), kMpInvalidArgument);
    ASSERT_NE(message, nullptr);
    MpErrorFree(message);
    EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0);
    EXPECT_EQ(MpFaceLandmarkerClose(nullptr, nullptr), kMpOk);
}

} // namespace
