// make_camera_frames VIDEO FOLDER COUNT: writes the video's first COUNT frames, scaled to 640x480, into
// FOLDER as raw YUY2 (what a webcam sends), one file each (00000.yuy2, ...), for the test camera to play in a
// loop one frame at a time.
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s VIDEO FILE COUNT\n", argv[0]);
        return 2;
    }
    cv::VideoCapture video(argv[1]);
    const int wanted = std::atoi(argv[3]);
    if (!video.isOpened() || wanted < 1) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> row(640 * 2);
    int frames = 0;
    for (cv::Mat frame, scaled, yuv; frames < wanted && video.read(frame) && !frame.empty(); ++frames) {
        char name[32];
        std::snprintf(name, sizeof name, "%05d.yuy2", frames);
        std::ofstream out(std::filesystem::path(argv[2]) / name, std::ios::binary);
        cv::resize(frame, scaled, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        cv::cvtColor(scaled, yuv, cv::COLOR_BGR2YUV);
        for (int y = 0; y < 480; ++y) {
            const auto* p = yuv.ptr<cv::Vec3b>(y);
            for (int x = 0; x < 640; x += 2) {  // Y0 U Y1 V: one colour pair for two pixels
                row[2 * x] = p[x][0];
                row[2 * x + 1] = (unsigned char)((p[x][1] + p[x + 1][1] + 1) / 2);
                row[2 * x + 2] = p[x + 1][0];
                row[2 * x + 3] = (unsigned char)((p[x][2] + p[x + 1][2] + 1) / 2);
            }
            out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
        }
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", name);
            return 1;
        }
    }
    if (frames == 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%d\n", frames);
    return 0;
}
