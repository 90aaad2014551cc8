// A child process for the damaged-file tests. It takes one file the way the program does and reports on
// standard output, so that the test can see crashes and measure peak memory from outside.
//   damaged_file_probe dictation <model path or ->   the dictation manager with that model; the
//                                                    microphone is chosen by $QUORVEL_MICROPHONE
//   damaged_file_probe cue <wav path>                a cue player for that file, loaded, then torn down
#include "QuorvelApp/dictation/DictationManager.h"
#include "QuorvelApp/platform/sound/AudioPlayer.h"

#include <QCoreApplication>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The peak resident memory of this process since its exec, from the kernel's high-water mark. (A parent's
// wait4 figure also counts the memory the parent had when it spawned the child.)
void printPeakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) std::printf("probe: peak %ld kB\n", std::stol(line.substr(6)));
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) return 2;
    const std::string mode = argv[1], path = argv[2];
    if (mode == "dictation") {
        quorvel::DictationManager::Environment environment;
        environment.pathForResource = [path](std::string_view, std::string_view) -> std::optional<std::string> {
            if (path == "-") return std::nullopt;
            return path;
        };
        auto manager = quorvel::DictationManager::create(environment);
        manager->inferenceQueue().sync([] {});  // the warm-up, when a model loaded
        printPeakMemory();
        std::puts("probe: done");
        return 0;
    }
    if (mode == "cue") {
        {
            QCoreApplication application(argc, argv);
            std::string error;
            auto player = quorvel::makeSoundEffectPlayerFactory()->playerWithContentsOfFile(path, &error);
            if (player) {
                player->prepareToPlay();
                std::puts("probe: cue accepted");
            } else {
                std::printf("probe: cue refused: %s\n", error.c_str());
            }
        }  // the application object waits for the sample's decoding as it goes
        printPeakMemory();
        return 0;
    }
    return 2;
}
