// The SQLite database holds password hashes, session tokens and players'
// addresses: the files it makes are for their owner's eyes only, whatever
// the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/store/store.h"

namespace mv::server {
namespace {

class DatabaseFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("morvellan-dbfile-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "server.db").string();
        oldMask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask_);
        std::filesystem::remove_all(dir_);
    }
    // The file's permission bits, or -1 when it is missing.
    static int modeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }
    // Opens the store and writes once, so that the -wal and -shm files
    // exist while the store is open; returns their modes and the file's.
    std::array<int, 3> modesWhileOpen() {
        auto store = openStore("sqlite:" + path_, 2);
        store->createSetupToken(std::string(64, 'a'), 1);
        return {modeOf(path_), modeOf(path_ + "-wal"), modeOf(path_ + "-shm")};
    }

    std::filesystem::path dir_;
    std::string path_;
    mode_t oldMask_ = 0;
};

TEST_F(DatabaseFile, ANewDatabaseAndItsJournalsAreTheOwnersAlone) {
    const std::array<int, 3> expected = {0600, 0600, 0600};
    EXPECT_EQ(modesWhileOpen(), expected);
    // Opened again, it stays so.
    EXPECT_EQ(modesWhileOpen(), expected);
}

TEST_F(DatabaseFile, AnExistingFileKeepsTheModeItsOwnerGaveIt) {
    std::ofstream(path_).close();
    ::chmod(path_.c_str(), 0640);
    const std::array<int, 3> expected = {0640, 0640, 0640};
    EXPECT_EQ(modesWhileOpen(), expected);
}

}  // namespace
}  // namespace mv::server
