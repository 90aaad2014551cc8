// The process's OpenMP workers sleep at barriers instead of spinning, unless the user chose otherwise: libgomp
// shows its settings at start-up, so this test binary is run again to read them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace {

std::string openMPSettings(const std::string& environment) {
    std::array<char, PATH_MAX> self{};
    const auto length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return {};
    const std::string command = "env -u OMP_WAIT_POLICY OMP_DISPLAY_ENV=VERBOSE " + environment + " '" +
                                std::string(self.data(), static_cast<std::size_t>(length)) +
                                "' --gtest_filter=None 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) output += chunk.data();
        ::pclose(pipe);
    }
    return output;
}

TEST(OpenMPWorkers, SleepAtOnceAtBarriers) {
    EXPECT_NE(openMPSettings("").find("GOMP_SPINCOUNT = '0'"), std::string::npos) << openMPSettings("");
}

TEST(OpenMPWorkers, KeepAPolicyTheUserChose) {
    EXPECT_NE(openMPSettings("OMP_WAIT_POLICY=active").find("OMP_WAIT_POLICY = 'ACTIVE'"), std::string::npos);
}

} // namespace
