// The file operations on a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/files.h"
#include "support/temp_dir.h"

namespace session {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary folder for each test, so "~" paths resolve inside it. TearDown
// puts the old value back.
class FilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    dir_ = tmp_.path();
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
  }
  // Absolute path of rel inside the temporary folder.
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << data;
    // chmod after the write sets the exact mode, whatever the umask.
    chmod(P(rel).c_str(), mode);
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(P(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in the top level of the temporary folder only, sorted bytewise.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
  std::string old_home_;
};

TEST_F(FilesTest, ListDirSortsFoldersFirstAndReportsLinks) {
  Write("B", "bb");
  Write("a", "a");
  fs::create_directory(P("c"));
  fs::create_directory(P("D"));
  symlink(P("c").c_str(), P("linkdir").c_str());
  symlink("/nonexistent-target", P("broken").c_str());
  mkfifo(P("pipe").c_str(), 0600);
  auto l = ListDir(dir_);
  ASSERT_FALSE(l.err) << l.err.message();
  EXPECT_EQ(l.resolved, dir_);
  std::vector<std::string> names;
  for (auto& e : l.entries) names.push_back(e.Name);
  // Folders come first, including the link that points at folder c, then everything else. Within
  // each group the order ignores case: c before D, a before B.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "D", "linkdir", "a", "B", "broken", "pipe"}));
  const auto& link = l.entries[2];
  EXPECT_TRUE(link.IsDir);
  EXPECT_TRUE(link.IsSymlink);
  // The link reports the folder bit because its target is a folder, while IsSymlink still marks it
  // as a link.
  EXPECT_EQ(link.Mode & kModeDir, kModeDir);
  const auto& broken = l.entries[5];
  EXPECT_FALSE(broken.IsDir);
  EXPECT_TRUE(broken.IsSymlink);
  EXPECT_EQ(broken.Mode & kModeSymlink, kModeSymlink);
  // A broken link is not followed; its size is the length of its target path, 19 bytes.
  EXPECT_EQ(broken.Size, static_cast<int64_t>(std::string("/nonexistent-target").size()));
  EXPECT_EQ(l.entries[4].Size, 2);
  EXPECT_EQ(l.entries[4].Mode, 0644u);
  EXPECT_EQ(l.entries[6].Mode & kModeNamedPipe, kModeNamedPipe);
  // Mode 0644 is 420 in the decimal JSON.
  EXPECT_EQ(ToJson(l.entries[4]).dump(), R"({"name":"B","size":2,"mtime":)" + std::to_string(l.entries[4].Mtime) +
                                               R"(,"isDir":false,"isSymlink":false,"mode":420})");

  // An empty path and "~" both resolve to HOME, the temporary folder.
  for (const std::string home : {"", "~"}) {
    auto h = ListDir(home);
    EXPECT_EQ(h.resolved, dir_);
    EXPECT_FALSE(h.err);
  }
  // "~/" is expanded and the path cleaned: c/.. cancels out and the trailing slash is dropped. A
  // "~user" form is left as written.
  EXPECT_EQ(ListDir("~/c/../D/").resolved, dir_ + "/D");
  EXPECT_EQ(ListDir("~other/x").resolved, "~other/x");
  // A failed listing still reports the path it resolved.
  auto missing = ListDir(P("nope"));
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.resolved, P("nope"));
}

TEST_F(FilesTest, BrowseListsVisibleRealFolders) {
  for (auto d : {".git", "src", "docs"}) fs::create_directory(P(d));
  symlink(P("src").c_str(), P("link").c_str());
  Write("file.txt", "x");
  // Only docs and src are listed: the dot-folder, the link to a folder and the plain file are all
  // left out.
  auto names = Browse(dir_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"docs", "src"}));
  EXPECT_FALSE(Browse(P("nope")).ok());
}

TEST_F(FilesTest, ReadFileRangeBoundsAndRefusesNonRegularFiles) {
  std::string data;
  // 5000 bytes built from i*7 mod 256, so a wrong offset shows up as wrong bytes.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7));
  Write("bin", data);
  struct Case {
    int64_t off, len;
    std::string want;
  };
  // Ranges that run past the end are cut short. Offsets at or beyond the size give empty data with
  // no error, and size always reports the whole file, 5000.
  for (const auto& c : std::vector<Case>{{0, 10, data.substr(0, 10)},
                                         {4990, 100, data.substr(4990)},
                                         {0, 0, ""},
                                         {5000, 10, ""},
                                         {6000, 10, ""},
                                         {100, 1000, data.substr(100, 1000)}}) {
    auto r = ReadFileRange(P("bin"), c.off, c.len);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.size, 5000);
    EXPECT_EQ(r.data, c.want) << c.off << " " << c.len;
  }
  Write("big", std::string(5 << 20, 'x'));
  // A 10 MiB request on a 5 MiB file returns 4194304 bytes (4 MiB), a cap on one read.
  EXPECT_EQ(ReadFileRange(P("big"), 0, 10 << 20).data.size(), 4194304u);
  auto d = ReadFileRange(dir_, 0, 10);
  EXPECT_EQ(d.err.message(), "is a directory");
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  // A FIFO is refused from its file type, so the call does not block waiting for a writer.
  auto f = ReadFileRange(P("fifo"), 0, 10);  // returns at once
  EXPECT_EQ(f.err.message(), "not a regular file");
  EXPECT_TRUE(ReadFileRange(P("missing"), 0, 1).err);
  // A negative offset is an error rather than an empty read.
  EXPECT_TRUE(ReadFileRange(P("bin"), -5, 1).err);
}

TEST_F(FilesTest, UploadPathsAndAtomicWrites) {
  Write("notes.txt", "n");
  // " (n)" goes before the last extension, and n counts up past names that already exist.
  EXPECT_EQ(PickRenamed(P("notes.txt")), P("notes (1).txt"));
  Write("notes (1).txt", "n");
  EXPECT_EQ(PickRenamed(P("notes.txt")), P("notes (2).txt"));
  // Only the last dot starts the extension, so .gz is kept and .tar stays in the stem.
  EXPECT_EQ(PickRenamed(P("archive.tar.gz")), P("archive.tar (1).gz"));
  EXPECT_EQ(PickRenamed(P("Makefile")), P("Makefile (1)"));
  // A name that begins with its only dot is treated as all extension.
  EXPECT_EQ(PickRenamed(P(".env")), P(" (1).env"));
  for (auto mode : {UploadMode::kAsk, UploadMode::kOverwrite}) {
    // Ask and overwrite keep the requested path and report that it already exists.
    auto t = ResolveUploadPath(P("notes.txt"), mode);
    EXPECT_EQ(t.path, P("notes.txt"));
    EXPECT_TRUE(t.exists);
  }
  // Rename picks the next free numbered name, "(2)" because "(1)" already exists, while exists
  // still says the requested name was taken.
  auto r = ResolveUploadPath(P("notes.txt"), UploadMode::kRename);
  EXPECT_EQ(r.path, P("notes (2).txt"));
  EXPECT_TRUE(r.exists);
  for (auto mode : {UploadMode::kAsk, UploadMode::kOverwrite, UploadMode::kRename}) {
    auto t = ResolveUploadPath(P("new.txt"), mode);
    EXPECT_EQ(t.path, P("new.txt"));
    EXPECT_FALSE(t.exists);
  }

  // A replaced file keeps its mode; a new file gets 0600.
  Write("script.sh", "old", 0755);
  // WriteFileAtomic returns a falsy error on success.
  ASSERT_FALSE(WriteFileAtomic(P("script.sh"), "new body"));
  EXPECT_EQ(Read("script.sh"), "new body");
  struct stat st {};
  stat(P("script.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_FALSE(WriteFileAtomic(P("fresh"), "x"));
  stat(P("fresh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed rename (target is a non-empty folder) leaves no temp file.
  Write("full/inner", "i");
  // Writing over a non-empty folder and writing into a missing folder both fail. The next loop
  // checks that no ".qv-upload-" temp name is left in the top folder.
  EXPECT_TRUE(WriteFileAtomic(P("full"), "x"));
  EXPECT_TRUE(WriteFileAtomic(P("nodir/file"), "x"));
  for (const auto& n : Names()) EXPECT_EQ(n.find(".qv-upload-"), std::string::npos) << n;
}

TEST_F(FilesTest, DeleteCountsAndDryRun) {
  Write("tree/a", std::string(10, 'a'));
  Write("tree/b", std::string(20, 'b'));
  // Arguments are path, recursive, dry run. A non-recursive delete of a non-empty folder is
  // refused and counts nothing.
  auto no = Delete(P("tree"), false, false);
  EXPECT_EQ(no.err.message(), "directory not empty");
  EXPECT_EQ(no.stats.Count, 0);
  auto dry = Delete(P("tree"), true, true);
  EXPECT_FALSE(dry.err);
  // Three counts the folder plus its two files; 30 is 10+20 bytes. A dry run removes nothing.
  EXPECT_EQ(dry.stats.Count, 3);
  EXPECT_EQ(dry.stats.TotalBytes, 30);
  EXPECT_TRUE(fs::exists(P("tree/b")));
  auto real = Delete(P("tree"), true, false);
  EXPECT_FALSE(real.err);
  EXPECT_EQ(real.stats.Count, 3);
  EXPECT_FALSE(fs::exists(P("tree")));

  fs::create_directory(P("empty"));
  // An empty folder needs no recursion and counts as one entry.
  auto e = Delete(P("empty"), false, false);
  EXPECT_EQ(e.stats.Count, 1);
  EXPECT_FALSE(fs::exists(P("empty")));

  // A link is removed, never followed.
  Write("target/keep", "k");
  symlink(P("target").c_str(), P("link").c_str());
  // Counts one, the link itself; the folder it points to and its file remain.
  auto l = Delete(P("link"), true, false);
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.stats.Count, 1);
  EXPECT_TRUE(fs::exists(P("target/keep")));
  EXPECT_TRUE(Delete(P("missing"), true, true).err);
}

TEST_F(FilesTest, ScanChatPathsFindsExistingPaths) {
  Write("w/src/main.go", "package main");
  const std::string cwd = P("w");
  // The trailing period after the first path is dropped. The repeat of the same text gives no
  // second hit. nothing.txt does not exist and is skipped, leaving two hits.
  auto hits = ScanChatPaths(cwd, "open src/main.go:42:7. and again src/main.go:42:7 and /etc, also nothing.txt");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Text, "src/main.go:42:7");
  EXPECT_EQ(hits[0].Resolved, cwd + "/src/main.go");
  EXPECT_EQ(hits[0].Line, 42);
  EXPECT_FALSE(hits[0].IsDir);
  EXPECT_EQ(hits[1].Text, "/etc");
  EXPECT_TRUE(hits[1].IsDir);
  EXPECT_EQ(hits[1].Line, 0);
  // The JSON for this hit has no line key.
  EXPECT_EQ(ToJson(hits[1]).dump(), R"({"text":"/etc","resolved":"/etc","isDir":true})");
  // With no working folder a relative path is not resolved, and empty text gives no hits.
  EXPECT_TRUE(ScanChatPaths("", "see src/main.go").empty());
  EXPECT_TRUE(ScanChatPaths(cwd, "").empty());
  auto home = ScanChatPaths("", "look at ~/w/src/main.go:3)");
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(home[0].Resolved, cwd + "/src/main.go");
  EXPECT_EQ(home[0].Line, 3);
}

}  // namespace
}  // namespace session
