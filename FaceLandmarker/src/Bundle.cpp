/*
 * Reads a face-landmarker model bundle, a zip archive taken from a file path or from memory, and
 * returns its two model files plus the parsed refinement tables. readBundle opens the archive,
 * pulls each required entry whole through readEntry, then hands the tables text to
 * parseRefinementTables, which checks each table's size and index range. Every failure is reported
 * twice: as a BundleError kind, so callers can choose a status, and as a readable message. Nothing
 * is returned unless all three entries are read and the tables pass.
 */
#include "Bundle.h"

#include <zip.h>

#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace facelandmarker {

namespace {

// 64u << 20 is 67,108,864 bytes (64 MiB); larger entries are refused before any buffer is sized
// from them.
constexpr std::uint64_t kMaxEntry = 64u << 20; // no face model is near this; refuses zip bombs

// Fills out with the whole entry named name; on failure out may already have been resized and only
// partly filled.
bool readEntry(zip_t* archive, const char* name, std::vector<std::uint8_t>& out, std::string* error) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive, name, 0, &st) != 0) {
        if (error) *error = std::string("the bundle has no ") + name;
        return false;
    }
    // The size must be known from zip_stat because out is sized from it before reading; an empty
    // entry is also refused.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size == 0 || st.size > kMaxEntry) {
        if (error) *error = std::string(name) + " in the bundle is empty or too large";
        return false;
    }
    // Closes the entry on every return path below, including the read failures.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen(archive, name, 0), zip_fclose);
    if (!file) {
        if (error) *error = std::string("cannot open ") + name + " in the bundle: " + zip_strerror(archive);
        return false;
    }
    out.resize(st.size);
    std::uint64_t done = 0;
    // zip_fread may return fewer bytes than asked, so reading repeats until st.size bytes are in;
    // 0 or a negative count counts as failure, which also keeps a short entry from looping
    // forever.
    while (done < st.size) {
        const zip_int64_t n = zip_fread(file.get(), out.data() + done, st.size - done);
        if (n <= 0) {
            if (error) *error = std::string("cannot read ") + name + " from the bundle (corrupt zip?)";
            return false;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

// Each line is a key followed by whitespace-separated indices, e.g. "left_iris 468 469 470 471
// 472"; blank lines are skipped and a repeated key replaces the earlier row. Keys not listed in
// wanted are ignored.
std::optional<RefinementTables> parseRefinementTables(const std::string& text, std::string* error) {
    std::map<std::string, std::vector<int>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string key;
        if (!(in >> key)) continue;
        std::vector<int> values;
        std::string token;
        while (in >> token) {
            try {
                std::size_t used = 0;
                const int v = std::stoi(token, &used);
                // std::stoi stops at the first non-digit, so "12a" would parse as 12; comparing
                // used with the token length refuses it. Overflow throws std::out_of_range, caught
                // below as well.
                if (used != token.size()) throw std::invalid_argument(token);
                values.push_back(v);
            } catch (const std::exception&) {
                if (error) *error = "landmarks_refinement.txt: '" + token + "' is not an index";
                return std::nullopt;
            }
        }
        rows[key] = std::move(values);
    }
    RefinementTables t;
    // A size of 0 accepts any non-empty table; the others need exactly that many indices.
    const struct {
        const char* key;
        std::vector<int>* target;
        std::size_t size;
    } wanted[] = {{"lips", &t.lips, 80},
                  {"left_eye", &t.leftEye, 71},
                  {"right_eye", &t.rightEye, 71},
                  {"left_iris", &t.leftIris, 5},
                  {"left_iris_depth", &t.leftIrisDepth, 0},
                  {"right_iris", &t.rightIris, 5},
                  {"right_iris_depth", &t.rightIrisDepth, 0}};
    for (const auto& w : wanted) {
        auto it = rows.find(w.key);
        if (it == rows.end() || it->second.empty() || (w.size && it->second.size() != w.size)) {
            if (error) *error = std::string("landmarks_refinement.txt: table '") + w.key + "' is missing or has the wrong size";
            return std::nullopt;
        }
        for (int v : it->second) {
            // Every index must name a point of the 478-point mesh.
            if (v < 0 || v >= 478) {
                if (error) *error = std::string("landmarks_refinement.txt: index out of range in '") + w.key + "'";
                return std::nullopt;
            }
        }
        *w.target = it->second;
    }
    return t;
}

std::optional<BundleFiles> readBundle(const std::string& path, const std::vector<std::uint8_t>* bytes,
                                      BundleError* kind, std::string* error) {
    auto fail = [&](BundleError k, const std::string& why) -> std::optional<BundleFiles> {
        if (kind) *kind = k;
        if (error) *error = why;
        return std::nullopt;
    };
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_t* raw = nullptr;
    if (bytes) {
        // With freep 0, libzip does not take over the caller's buffer; the buffer only has to live
        // through this call, since all entries are copied out before the archive is discarded.
        zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &zerr);
        if (src) {
            raw = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
            // A source that failed to open stays with the caller and must be freed here; on
            // success the archive owns it.
            if (!raw) zip_source_free(src);
        }
        if (!raw) {
            zip_error_fini(&zerr);
            return fail(BundleError::NotAZip, "the in-memory model bundle is not a zip file");
        }
    } else {
        struct stat st;
        // Checking the path first makes a missing path or a directory report NotFound rather than
        // a zip error.
        if (::stat(path.c_str(), &st) != 0) return fail(BundleError::NotFound, "model bundle not found: " + path);
        if (!S_ISREG(st.st_mode)) return fail(BundleError::NotFound, "model bundle is not a file: " + path);
        int code = 0;
        raw = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (!raw) {
            if (code == ZIP_ER_NOENT) return fail(BundleError::NotFound, "model bundle not found: " + path);
            // Open and read errors also count as NotFound; any other libzip code means the file is
            // not a usable zip.
            if (code == ZIP_ER_OPEN || code == ZIP_ER_READ)
                return fail(BundleError::NotFound, "cannot read model bundle: " + path);
            return fail(BundleError::NotAZip, "model bundle is not a valid zip file: " + path);
        }
    }
    // zip_discard closes the read-only archive without writing anything back.
    std::unique_ptr<zip_t, void (*)(zip_t*)> archive(raw, zip_discard);
    BundleFiles files;
    std::string why;
    // The detector is read first, so when several entries are missing, the message names the first
    // one.
    if (!readEntry(archive.get(), "face_detector.tflite", files.detector, &why) ||
        !readEntry(archive.get(), "face_landmarks_detector.tflite", files.landmarks, &why))
        return fail(BundleError::MissingModel, why);
    std::vector<std::uint8_t> tables;
    if (!readEntry(archive.get(), "landmarks_refinement.txt", tables, &why)) return fail(BundleError::MissingModel, why);
    auto parsed = parseRefinementTables(std::string(tables.begin(), tables.end()), &why);
    if (!parsed) return fail(BundleError::BadTables, why);
    files.refinement = std::move(*parsed);
    // kind is reset on success, so a caller can read it whatever the outcome.
    if (kind) *kind = BundleError::None;
    return files;
}

} // namespace facelandmarker
