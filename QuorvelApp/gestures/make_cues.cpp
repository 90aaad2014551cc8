// Writes the five cue sounds as WAVE files into the folder given as the only argument.
#include "QuorvelApp/gestures/CueSounds.h"
#include "QuorvelApp/platform/sound/Wav.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    std::error_code error;
    std::filesystem::create_directories(argv[1], error);
    for (const auto& cue : quorvel::synthesiseCueSounds()) {
        const auto path = (std::filesystem::path(argv[1]) / (cue.name + ".wav")).string();
        // A link there is a cue of the user's own, linked from QuorvelApp/Resources: keep it.
        if (std::filesystem::is_symlink(path, error)) continue;
        if (!quorvel::writeWav16(path, quorvel::kCueSampleRate, cue.samples)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
