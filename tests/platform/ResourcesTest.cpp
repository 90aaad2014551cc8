/*
 * Checks that pathForResource, looking in the folder named by QUORVEL_RESOURCES, returns the path
 * of an existing name-plus-type file, follows a symlink, and gives nullopt for a missing file or a
 * name with path parts.
 */
#include "QuorvelApp/platform/Resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quorvel;
namespace fs = std::filesystem;

TEST(Resources, FindsExistingFilesByNameAndTypeOnly) {
    const fs::path dir = fs::temp_directory_path() / "quorvel-resources-test";
    fs::create_directories(dir);
    std::ofstream(dir / "click.wav") << "x";
    fs::remove(dir / "model.bin");
    // model.bin exists only as a link to click.wav; the earlier remove lets a rerun create the
    // link again.
    fs::create_symlink(dir / "click.wav", dir / "model.bin");
    setenv("QUORVEL_RESOURCES", dir.c_str(), 1);

    EXPECT_EQ(pathForResource("click", "wav"), (dir / "click.wav").string());
    EXPECT_EQ(pathForResource("model", "bin"), (dir / "model.bin").string());  // links are followed
    EXPECT_EQ(pathForResource("missing", "wav"), std::nullopt);
    // This name resolves to the existing click.wav but still gives nullopt, because it contains
    // path parts.
    EXPECT_EQ(pathForResource("../quorvel-resources-test/click", "wav"), std::nullopt);
    fs::remove_all(dir);
}
