/*
 * Tests the folder streamer in both directions: Writer turns a file tree into tar.gz bytes handed
 * to a sink, and Extract reads such bytes from a pull Source back into a folder. The helpers work
 * as a pair: Write collects a Writer's output into a string, List decodes that string with
 * libarchive into plain rows, and FromString replays bytes to Extract in chunks of at most 1000.
 * Each test gets its own folder under /tmp and a umask of 022, both undone in TearDown. Further
 * tests cover path containment, damaged or failing streams, and the SyncPipe hand-off between a
 * writing and a reading thread.
 */
#include "folderstream/folderstream.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/tar_maker.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MakeTarGz;
using testsupport::File;
using testsupport::Folder;
using testsupport::Special;

std::string ReadAll(const fs::path& p) {
  // Reads the whole file as raw bytes; a missing file yields an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Uses lstat, so for a symlink this is the link's own mode; masking with 07777 keeps the
// permission bits plus setuid, setgid and sticky, and drops the file type.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads bytes from a string in small pieces, like a stream arriving.
folderstream::Source FromString(const std::string& s) {
  // The offset is shared so that copies of the returned callable keep advancing the same position.
  // The lambda holds s by reference, so the string must outlive the extraction.
  auto off = std::make_shared<size_t>(0);
  return [&s, off](char* buf, size_t n) -> base::Result<size_t> {
    // Takes at most 1000 bytes per call, so Extract sees a stream that arrives in pieces; once the
    // offset reaches the end k is 0, which signals end of stream.
    size_t k = std::min({n, s.size() - *off, size_t{1000}});
    std::memcpy(buf, s.data() + *off, k);
    *off += k;
    return k;
  };
}

// Runs fill on a Writer whose sink appends to a string, then closes it; both fill and Close are
// expected to report no error, and the returned string holds the complete tar.gz.
std::string Write(const std::function<base::Error(folderstream::Writer&)>& fill) {
  std::string out;
  folderstream::Writer w([&out](std::string_view d) -> base::Error {
    out.append(d);
    return {};
  });
  EXPECT_FALSE(fill(w));
  EXPECT_FALSE(w.Close());
  return out;
}

// One archive entry as List reports it: type is a letter, perm the permission bits, link the
// symlink target, and atime/ctime whether those times are present in the header at all.
struct Listed {
  std::string name;
  char type;
  mode_t perm;
  int64_t size;
  std::string link;
  int64_t mtime;
  bool atime, ctime;
  std::string uname;
};

std::vector<Listed> List(const std::string& tgz) {
  std::vector<Listed> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tgz.data(), tgz.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // Entry types outside the four mapped ones stay '?'.
    char t = '?';
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: t = 'f'; break;
      case AE_IFDIR: t = 'd'; break;
      case AE_IFLNK: t = 'l'; break;
      case AE_IFIFO: t = 'p'; break;
    }
    const char* l = archive_entry_symlink(e);
    const char* u = archive_entry_uname(e);
    // libarchive returns null for an absent symlink target or user name, so both are turned into
    // empty strings before being stored.
    out.push_back({archive_entry_pathname_utf8(e), t, archive_entry_perm(e), archive_entry_size(e), l ? l : "",
                   archive_entry_mtime(e), archive_entry_atime_is_set(e) != 0, archive_entry_ctime_is_set(e) != 0,
                   u ? u : ""});
  }
  archive_read_free(a);
  return out;
}

class FolderStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name combines the process id and the test name, so parallel runs and separate
    // tests never share or clear each other's files.
    dir_ = fs::path("/tmp") / ("qvfs" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A fixed mask of 022 makes the mode checks predictable, for example 0777 becoming 0755; the
    // previous mask is restored in TearDown.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(dir_);
  }
  // A tree with long names, links, an empty folder, modes and a named pipe.
  fs::path Tree() {
    fs::path t = dir_ / "tree";
    fs::create_directories(t / "b/deep");
    fs::create_directories(t / "empty");
    WriteAll(t / "a", "alpha");
    WriteAll(t / "b/c", std::string(100000, 'c'));
    WriteAll(t / "b/deep/x", "x");
    fs::create_symlink("../a", t / "b/l");
    fs::create_symlink("b", t / "dirlink");
    // A 200-byte name does not fit the 100-byte name field of classic tar headers, so the stream
    // has to use an extended form.
    WriteAll(t / std::string(200, 'n'), "long name");
    // A path of 300 bytes.
    fs::path p = t;
    // Three nested folders whose names are 90 letters each of 'p', 'q' and 'r'.
    for (int i = 0; i < 3; i++) p /= std::string(90, static_cast<char>('p' + i));
    fs::create_directories(p);
    WriteAll(p / "f", "deep file");
    fs::permissions(t / "a", fs::perms(0640));
    fs::permissions(t / "empty", fs::perms(0700));
    EXPECT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    // UTIME_OMIT leaves the access time alone; the modification time becomes 1600000000.6 s, which
    // the tests expect to see as 1600000001 once rounded to whole seconds.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1600000000, 600000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (t / "a").c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    return t;
  }
  fs::path dir_;
  mode_t old_mask_ = 022;
};

TEST_F(FolderStream, WrittenEntriesInWalkOrderWithTheirFields) {
  fs::path t = Tree();
  // Names come out relative to the given root, and a trailing slash on the root makes no
  // difference to them.
  auto entries = List(Write([&](folderstream::Writer& w) { return w.AddTree(t.string() + "/"); }));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  const std::string p300 = std::string(90, 'p') + "/" + std::string(90, 'q') + "/" + std::string(90, 'r');
  // Byte order within each folder, a folder before its contents; the
  // folder itself has no entry.
  const std::vector<std::string> want = {
      "a", "b/", "b/c", "b/deep/", "b/deep/x", "b/l", "dirlink", "empty/", "fifo", std::string(200, 'n'),
      std::string(90, 'p') + "/", std::string(90, 'p') + "/" + std::string(90, 'q') + "/", p300 + "/",
      p300 + "/f"};
  EXPECT_EQ(names, want);
  ASSERT_EQ(entries.size(), want.size());
  // Indices follow the list above: 0 a, 1 b/, 2 b/c, 5 b/l, 6 dirlink, 7 empty/, 8 fifo.
  const auto& a = entries[0];
  EXPECT_EQ(a.type, 'f');
  EXPECT_EQ(a.perm, 0640u);
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.mtime, 1600000001);  // rounded to the nearest second
  EXPECT_FALSE(a.atime);
  EXPECT_FALSE(a.ctime);
  EXPECT_FALSE(a.uname.empty());
  EXPECT_EQ(entries[1].type, 'd');
  EXPECT_EQ(entries[2].size, 100000);
  EXPECT_EQ(entries[5].type, 'l');
  EXPECT_EQ(entries[5].link, "../a");
  EXPECT_EQ(entries[6].link, "b");  // a link to a folder is not walked
  EXPECT_EQ(entries[7].perm, 0700u);
  EXPECT_EQ(entries[8].type, 'p');
  EXPECT_EQ(entries[8].size, 0);
}

TEST_F(FolderStream, SeveralSourcesEachUnderItsOwnName) {
  fs::path t = Tree();
  ::unlink((t / "fifo").c_str());
  fs::create_symlink("a", dir_ / "link");
  auto entries = List(Write([&](folderstream::Writer& w) -> base::Error {
    // Each source is entered under its last path component: the folder b/deep becomes deep/ and
    // deep/x, the link is stored as a link, and a repeated source produces a second entry with the
    // same name.
    for (const fs::path& p : {t / "a", t / "b/deep", dir_ / "link", t / "a"}) {
      if (auto err = w.AddSource(p.string())) return err;
    }
    return {};
  }));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "deep/", "deep/x", "link", "a"}));
  EXPECT_EQ(entries[3].type, 'l');
}

TEST_F(FolderStream, ASocketOrAMissingSourceFailsTheStream) {
  fs::create_directories(dir_ / "s");
  // A bound Unix socket is left in the folder, a file type the writer refuses.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir_ / "s/sock").string();
  // The value-initialised address keeps its last byte zero, so copying at most one byte less
  // always leaves the path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string out;
  folderstream::Writer w([&out](std::string_view d) -> base::Error {
    out.append(d);
    return {};
  });
  auto err = w.AddTree((dir_ / "s").string());
  EXPECT_NE(err.message().find("sockets not supported"), std::string::npos) << err.message();
  // A missing source is reported as "lstat <path>: <system error text>".
  EXPECT_EQ(w.AddSource((dir_ / "missing").string()).message(),
            "lstat " + (dir_ / "missing").string() + ": No such file or directory");
  ::close(fd);
}

TEST_F(FolderStream, ATreeRoundTripsWithLinksModesAndTimes) {
  fs::path t = Tree();
  std::string tgz = Write([&](folderstream::Writer& w) { return w.AddTree(t.string()); });
  fs::create_directories(dir_ / "out");
  // Empty hooks: no callbacks are made during extraction.
  auto res = folderstream::Extract(FromString(tgz), (dir_ / "out").string(), {});
  EXPECT_EQ(res.stop, folderstream::ExtractResult::kEnd) << res.error;
  // The five regular files are a, b/c, b/deep/x, the 200-byte name, and the f under the 300-byte
  // path.
  EXPECT_EQ(res.files, 5);
  EXPECT_EQ(res.failed, 0);
  EXPECT_FALSE(fs::exists(dir_ / "out/fifo"));  // named pipes are not placed
  ::unlink((t / "fifo").c_str());
  // --no-dereference makes diff compare symlinks as links rather than following them.
  std::string cmd = "diff -r --no-dereference " + t.string() + " " + (dir_ / "out").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(fs::read_symlink(dir_ / "out/b/l"), "../a");
  EXPECT_EQ(Mode(dir_ / "out/a"), 0640u);
  EXPECT_EQ(Mode(dir_ / "out/empty"), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000001);
}

TEST_F(FolderStream, ArchivesOfDebianTarAreRead) {
  fs::path t = Tree();
  ::unlink((t / "fifo").c_str());
  // Archives made by the system tar in both GNU and pax format must extract to the same tree, with
  // the same five files.
  for (std::string format : {"gnu", "pax"}) {
    fs::path tgz = dir_ / (format + ".tgz");
    std::string cmd = "tar --format=" + format + " -czf " + tgz.string() + " -C " + t.string() + " .";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << format;
    std::string bytes = ReadAll(tgz);
    fs::path out = dir_ / ("out-" + format);
    fs::create_directories(out);
    auto res = folderstream::Extract(FromString(bytes), out.string(), {});
    EXPECT_EQ(res.stop, folderstream::ExtractResult::kEnd) << format << ": " << res.error;
    EXPECT_EQ(res.files, 5) << format;
    cmd = "diff -r --no-dereference " + t.string() + " " + out.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << format;
  }
}

TEST_F(FolderStream, ExtractionKeepsEverythingInsideTheFolder) {
  fs::path target = dir_ / "t";
  fs::create_directories(target);
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "t2");
  WriteAll(dir_ / "outside/keep", "keep");
  // Links standing in the folder before the stream arrives.
  fs::create_symlink(dir_ / "outside/keep", target / "replaced");
  fs::create_symlink(dir_ / "outside", target / "old");
  WriteAll(target / "existing", "old");
  fs::permissions(target / "existing", fs::perms(0600));
  fs::create_directories(target / "kept");
  fs::permissions(target / "kept", fs::perms(0700));
  std::string tgz = MakeTarGz({
      File("../outside/x", "escape"),
      File("../t2/x", "sibling"),
      File("/etc/x", "inside"),
      Special('l', "l", (dir_ / "outside").string()),
      File("l/x", "through a link"),
      File("old/y", "through an old link"),
      File("replaced", "new"),
      Special('h', "h", "etc/x"),
      Special('p', "p"),
      Special('c', "dev"),
      File("wide", "w", 0777),
      Folder("newdir", 0777),
      File("existing", "new", 0644),
      Folder("kept", 0755),
      File("a/../b/./c", "cleaned"),
  });
  std::vector<std::string> unsafe;
  folderstream::ExtractHooks hooks;
  hooks.unsafe = [&](const std::string& n) { unsafe.push_back(n); };
  // Any failure to create something inside the target fails the test.
  hooks.create_failed = [](const std::string& p, const std::string& e) { ADD_FAILURE() << p << ": " << e; };
  auto res = folderstream::Extract(FromString(tgz), target.string(), hooks);
  EXPECT_EQ(res.stop, folderstream::ExtractResult::kEnd) << res.error;
  // Unsafe names are those that leave the target either by ".." or by passing through a symlink,
  // whether that link came from the archive (l) or was already present (old). An absolute name
  // such as /etc/x is not among them and lands at etc/x instead.
  EXPECT_EQ(unsafe, (std::vector<std::string>{"../outside/x", "../t2/x", "l/x", "old/y"}));
  // Four entries are counted as failed.
  EXPECT_EQ(res.failed, 4);
  EXPECT_EQ(res.files, 5);  // etc/x, replaced, wide, existing, b/c
  EXPECT_EQ(ReadAll(target / "etc/x"), "inside");
  EXPECT_FALSE(fs::exists(dir_ / "outside/x"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/y"));
  EXPECT_FALSE(fs::exists(dir_ / "t2/x"));
  EXPECT_TRUE(fs::is_symlink(target / "l"));
  // The link where a file lands is replaced; what it led to is untouched.
  EXPECT_FALSE(fs::is_symlink(target / "replaced"));
  EXPECT_EQ(ReadAll(target / "replaced"), "new");
  EXPECT_EQ(ReadAll(dir_ / "outside/keep"), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "h")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "p")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dev")));
  // Modes under the file-creation mask; existing ones kept; times set.
  EXPECT_EQ(Mode(target / "wide"), 0755u);
  EXPECT_EQ(Mode(target / "newdir"), 0755u);
  EXPECT_EQ(Mode(target / "existing"), 0600u);
  EXPECT_EQ(ReadAll(target / "existing"), "new");
  EXPECT_EQ(Mode(target / "kept"), 0700u);
  // "a/../b/./c" is normalised to b/c before it is written.
  EXPECT_EQ(ReadAll(target / "b/c"), "cleaned");
  struct stat st {};
  ASSERT_EQ(::stat((target / "wide").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
}

TEST_F(FolderStream, ContainmentByWholeComponents) {
  struct Case {
    std::string dest, name;
    bool inside;
    std::string rel;
  };
  // Containment is judged on whole components of the normalised result. Against /a/t, "../t2/x"
  // gives /a/t2/x, which shares the text /a/t but leaves the folder. "x/../../t/y" leaves and
  // comes back, so it counts as inside with rel "y". At "/", ".." stays at the root, so
  // "../../etc" gives "etc". "./" resolves to the folder itself, so rel is empty.
  const std::vector<Case> cases = {
      {"/a/t", "x", true, "x"},           {"/a/t", "../t2/x", false, ""},   {"/a/t", "/etc/x", true, "etc/x"},
      {"/a/t", "x/../../t/y", true, "y"}, {"/a/t", "..", false, ""},        {"/a/t", "./", true, ""},
      {".", "x", true, "x"},              {".", "../x", false, ""},         {"../d", "../d2/x", false, ""},
      {"../d", "a//b/", true, "a/b"},     {"/", "../../etc", true, "etc"},  {"/a/t/", "x", true, "x"},
  };
  for (const auto& c : cases) {
    std::string rel;
    EXPECT_EQ(folderstream::ContainedPath(c.dest, c.name, &rel), c.inside) << c.dest << " + " << c.name;
    if (c.inside) {
      EXPECT_EQ(rel, c.rel) << c.dest << " + " << c.name;
    }
  }
}

TEST_F(FolderStream, DamagedStreams) {
  // Content that does not compress, so the stream is long.
  std::string noise(50000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  std::string good = MakeTarGz({File("a", noise), File("b", "b")});
  struct Case {
    std::string what, bytes;
    folderstream::ExtractResult::Stop stop;
  };
  // The stop field says which layer gave up. Empty input and input that is not gzip stop at kGzip.
  // A stream cut short, or a valid 10-byte gzip header followed by junk, stops at kTar.
  const std::vector<Case> cases = {
      {"empty", "", folderstream::ExtractResult::kGzip},
      {"not gzip", "plain text that is no archive", folderstream::ExtractResult::kGzip},
      {"cut short", good.substr(0, good.size() / 2), folderstream::ExtractResult::kTar},
      {"gzip of no tar", MakeTarGz({}).substr(0, 10) + std::string(30, 'x'), folderstream::ExtractResult::kTar},
  };
  for (const auto& c : cases) {
    fs::path out = dir_ / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    auto res = folderstream::Extract(FromString(c.bytes), out.string(), {});
    EXPECT_EQ(res.stop, c.stop) << c.what << ": " << res.error;
    EXPECT_FALSE(res.error.empty()) << c.what;
  }
  // A source that fails reports its own text.
  auto res = folderstream::Extract(
      [](char*, size_t) -> base::Result<size_t> { return base::Error("connection lost"); }, dir_.string(), {});
  EXPECT_EQ(res.stop, folderstream::ExtractResult::kGzip);
  EXPECT_EQ(res.error, "connection lost");
  size_t given = 0;
  // This source hands out 2000 bytes in 100-byte chunks and then fails, so decompression has
  // already begun; the stop is at kTar and the source's text appears inside the error.
  res = folderstream::Extract(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        if (given >= 2000) return base::Error("remote failed");
        size_t k = std::min(n, std::min<size_t>(100, good.size() - given));
        std::memcpy(buf, good.data() + given, k);
        given += k;
        return k;
      },
      dir_.string(), {});
  EXPECT_EQ(res.stop, folderstream::ExtractResult::kTar);
  EXPECT_NE(res.error.find("remote failed"), std::string::npos) << res.error;
}

TEST(SyncPipe, AWriteWaitsUntilTakenAndReadsNeverJoinWrites) {
  folderstream::SyncPipe pipe;
  std::atomic<int> written{0};
  std::thread writer([&] {
    std::string big(100000, 'x');
    // Write returns only after every byte has been taken by reads, so written stays 0 until the
    // reader has consumed all 100000 bytes.
    EXPECT_TRUE(pipe.Write(big));
    written = 1;
    EXPECT_TRUE(pipe.Write("yz"));
    written = 2;
    // Closing the write end with an error makes Read return that error once all data has been
    // drained.
    pipe.CloseWrite(base::Error("walk failed"));
  });
  std::vector<size_t> reads;
  char buf[32768];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_EQ(n.error().message(), "walk failed");
      break;
    }
    reads.push_back(*n);
    // The first write is not done while part of it is untaken.
    if (reads.size() < 4) {
      EXPECT_EQ(written.load(), 0);
    }
  }
  writer.join();
  // Reads are capped at the buffer size and never span two writes: 100000 = 3 × 32768 + 1696, and
  // then "yz" arrives as its own read of 2.
  EXPECT_EQ(reads, (std::vector<size_t>{32768, 32768, 32768, 1696, 2}));
  // A reader that went makes writes fail.
  folderstream::SyncPipe gone;
  // After the read end is closed, any Write returns false instead of blocking.
  gone.CloseRead();
  EXPECT_FALSE(gone.Write("x"));
}

}  // namespace
