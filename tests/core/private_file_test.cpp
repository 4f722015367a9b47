// Private files: atomic writes that never follow a planted link, and reads
// that accept only a regular file of ours.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tavrik/core/private_file.hpp"

using namespace tavrik;

namespace {

class PrivateFileTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory from mkdtemp, which fills the XXXXXX suffix in place in the
  // string's buffer; the destructor removes it with everything in it.
  PrivateFileTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-pf-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~PrivateFileTest() override { std::filesystem::remove_all(dir); }
  std::string path(const char* name) const { return join_path(dir, name); }
  // Counts directory entries, so a test can show that a write leaves no temporary file behind.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
  }

  std::string dir;
};

TEST_F(PrivateFileTest, WritesReplaceTheTargetPrivatelyAndNeverThroughALink) {
  const std::string target = path("out.json");
  write_private_file(target, "first");
  write_private_file(target, "second");
  EXPECT_EQ(read_private_file(target, 100), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left

  // A link planted at the target is replaced, its destination untouched.
  const std::string victim = path("victim");
  std::ofstream(victim) << "keep";
  ::unlink(target.c_str());
  // The target is unlinked first because symlink fails when its path already exists.
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  write_private_file(target, "mine");
  // lstat looks at the link itself, so a regular file here shows the link was replaced rather than
  // written through.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::string kept;
  std::getline(std::ifstream(victim), kept);
  EXPECT_EQ(kept, "keep");

  // A write into a directory that does not exist throws FileError instead of creating the
  // directory.
  EXPECT_THROW(write_private_file(path("missing-dir/out.json"), "x"), FileError);
  // join_path adds no second slash when the directory already ends in one.
  EXPECT_EQ(join_path("/tmp/", "x"), "/tmp/x");
  EXPECT_EQ(join_path("/", "x"), "/x");
}

TEST_F(PrivateFileTest, ReadsRefuseWhatIsNotARegularFileOfOursWithinTheCap) {
  const std::string file = path("cache.json");
  write_private_file(file, "0123456789");
  EXPECT_EQ(read_private_file(file, 10), "0123456789");

  struct Case {
    const char* name;
    std::function<void()> make;
    std::size_t cap;
    const char* reason;
  };
  const std::string link = path("link.json");
  const std::string fifo = path("fifo.json");
  const std::vector<Case> cases = {
      {"missing", [] {}, 100, "No such file"},
      {"symbolic link", [&] { ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0); }, 100, "symbolic link"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }, 100, "not a regular file"},
      {"too large", [] {}, 9, "larger than 9 bytes"},
      {"group writable", [&] { ::chmod(file.c_str(), 0620); }, 100, "writable by others"},
  };
  // paths pairs with cases by index; the last two both use file, so the size cap is checked before
  // the chmod that makes it group writable.
  const std::vector<std::string> paths = {path("nothing.json"), link, fifo, file, file};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].make();
    try {
      read_private_file(paths[i], cases[i].cap);
      ADD_FAILURE() << cases[i].name << ": read";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(cases[i].reason), std::string::npos) << e.what();
    }
  }
  // Only root can chown a file to another owner. The mode goes back to 0600 first, so the refusal
  // comes from ownership and not from group write.
  if (::geteuid() == 0) {
    // A file of another user (only root can make one here).
    ::chmod(file.c_str(), 0600);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_THROW(read_private_file(file, 100), FileError);
  }
}

}  // namespace
