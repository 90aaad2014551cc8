// video_to_frames VIDEO FOLDER REPEAT: writes the video's frames into FOLDER as uncompressed BMP files named
// in playing order, REPEAT times over (the repeats are symbolic links to the first copy), so that a folder
// camera can play the recording for longer than it lasts without spending time on decoding.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s VIDEO FOLDER REPEAT\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[2];
    const int repeat = std::atoi(argv[3]);
    cv::VideoCapture video(argv[1]);
    if (!video.isOpened() || repeat < 1) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    auto name = [&](int index) {
        char text[32];
        std::snprintf(text, sizeof text, "frame%06d.bmp", index);
        return folder / text;
    };
    int frames = 0;
    for (cv::Mat frame; video.read(frame) && !frame.empty(); ++frames)
        if (!cv::imwrite(name(frames).string(), frame)) {
            std::fprintf(stderr, "cannot write %s\n", name(frames).c_str());
            return 1;
        }
    std::error_code error;
    for (int copy = 1; copy < repeat; ++copy)
        for (int i = 0; i < frames; ++i) {
            std::filesystem::create_symlink(name(i).filename(), name(copy * frames + i), error);
            if (error) {
                std::fprintf(stderr, "cannot link %s\n", name(copy * frames + i).c_str());
                return 1;
            }
        }
    std::printf("%d\n", frames);
    return frames > 0 ? 0 : 1;
}
