// Helpers shared by the FaceLandmarker tests: paths from the test environment, zips made on the fly,
// media frames as RGBA.
#pragma once

#include "face_landmarker_c.h"

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fltest {

// The options the program's adapter uses: image mode, CPU, one face, 0.5 confidences, blendshapes on.
inline FaceLandmarkerOptions imageModeOptions(const char* path) {
    FaceLandmarkerOptions o;
    // Zeroes every field first, so any option not set below, whether pointer or number, is null or
    // zero.
    std::memset(&o, 0, sizeof o);
    o.base_options.model_asset_path = path;
    o.base_options.delegate = kMpDelegateCpu;
    o.running_mode = kMpRunningModeImage;
    o.num_faces = 1;
    o.min_face_detection_confidence = 0.5f;
    o.min_face_presence_confidence = 0.5f;
    o.min_tracking_confidence = 0.5f;
    o.output_face_blendshapes = true;
    return o;
}

inline std::string envPath(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    // An empty value counts as unset and gives the fallback.
    return v && *v ? v : fallback;
}

inline std::string bundlePath() { return envPath("QUORVEL_RESOURCES", "build/Resources") + "/face_landmarker.task"; }
inline std::string mediaPath(const std::string& name) { return envPath("QUORVEL_MEDIA", ".media") + "/" + name; }

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes. A file that cannot be opened yields an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Entries of the real bundle, by name.
inline std::map<std::string, std::vector<std::uint8_t>> bundleEntries() {
    std::map<std::string, std::vector<std::uint8_t>> out;
    int err = 0;
    zip_t* z = zip_open(bundlePath().c_str(), ZIP_RDONLY, &err);
    // A missing or unreadable bundle gives an empty map rather than an error.
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        // Sized from the entry's uncompressed size, which zip_fread then fills.
        std::vector<std::uint8_t> data(st.size);
        zip_file_t* f = zip_fopen_index(z, i, 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out[st.name] = std::move(data);
    }
    zip_discard(z);
    return out;
}

// Writes a zip with the given entries (stored) to path.
inline bool writeZip(const std::string& path, const std::map<std::string, std::vector<std::uint8_t>>& entries) {
    // Removes any earlier file so that the archive is built from nothing.
    std::filesystem::remove(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return false;
    for (const auto& [name, data] : entries) {
        // With a free flag of 0, libzip reads the caller's bytes in place, so entries must stay
        // alive until zip_close writes them. The reference held for the whole call keeps them
        // alive.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            // Discarding closes the archive without writing, so nothing is left on failure.
            zip_discard(z);
            return false;
        }
    }
    // The archive is written only here, and a write failure shows as a nonzero result.
    return zip_close(z) == 0;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array,
        // not a literal.
        char tmpl[] = "/tmp/facelandmarker-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    // The directory and everything in it are removed when the object goes out of scope.
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

} // namespace fltest
