/*
 * Checks that InstallToolLinks puts symlinks named qsh, qcp, stash, ring and speak into
 * home/.local/bin, each pointing at a given target, and that UninstallToolLinks takes them away
 * again. The fixture builds a scratch home and target file under a temporary directory. Each test
 * captures stdout and stderr with CaptureOutput and compares them with exact expected text.
 * Entries that exist but are not links to a quorvane-host file are left alone and reported on
 * stderr. A link to a quorvane-host file elsewhere counts as one of the tool's own links and is
 * pointed at the new target.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "capture.h"
#include "service/tools.h"
#include "support/temp_dir.h"

namespace {

class ToolLinks : public ::testing::Test {
 protected:
  // Every path below is derived from this directory, so installs never touch the real home.
  testsupport::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ + "/home";
    bin_ = home_ + "/.local/bin";
    target_ = root_ + "/opt/quorvane-host";
    std::filesystem::create_directories(root_ + "/opt");
    std::filesystem::create_directories(home_);
    std::ofstream(target_) << "#!/bin/sh\n";
  }
  // Returns a marker instead of throwing, so a missing link or plain file shows up as a readable
  // mismatch in EXPECT_EQ.
  std::string LinkTarget(const std::string& name) {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(bin_ + "/" + name, ec);
    return ec ? "<not a link>" : t.string();
  }
  std::string Lines(std::initializer_list<const char*> names) {
    std::string s;
    // One line per installed name, for example "  <bin>/qsh → <target>", in the order the names
    // are passed.
    for (const char* n : names) s += "  " + bin_ + "/" + n + " \u2192 " + target_ + "\n";
    // The PATH hint comes after a blank line and is printed even when only some names were
    // installed.
    return s + "\nEnsure " + bin_ + " is in your PATH.\n";
  }
  std::string root_, home_, bin_, target_;
};

TEST_F(ToolLinks, InstallLinksAllFiveNames) {
  // The second round finds links that already point at the target; it must print the same lines
  // and still report nothing on stderr.
  for (int round = 0; round < 2; ++round) {  // twice leaves the same links
    CaptureOutput cap(root_);
    service::InstallToolLinks(home_, target_);
    EXPECT_EQ(cap.Out(), Lines({"qsh", "qcp", "stash", "ring", "speak"}));
    EXPECT_EQ(cap.Err(), "");
    for (const char* n : {"qsh", "qcp", "stash", "ring", "speak"}) EXPECT_EQ(LinkTarget(n), target_) << n;
  }
  struct stat st {};
  ASSERT_EQ(::stat(bin_.c_str(), &st), 0);
  // Only the permission bits are compared: the bin directory is created as rwxr-xr-x.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ToolLinks, InstallReplacesOnlyOurLinks) {
  std::filesystem::create_directories(bin_);
  std::ofstream(bin_ + "/ring") << "my own ring script\n";           // a user's file
  std::filesystem::create_symlink("/usr/bin/true", bin_ + "/qcp");   // a link to something else
  std::filesystem::create_directory(bin_ + "/stash");                // an empty folder
  // This link points at a quorvane-host file in another place, so it is replaced and printed like
  // a new link.
  std::filesystem::create_symlink("/old/place/quorvane-host", bin_ + "/qsh");  // an earlier install
  CaptureOutput cap(root_);
  service::InstallToolLinks(home_, target_);
  std::string out = cap.Out();
  std::string err = cap.Err();
  // Only qsh and speak are printed; the stderr lines follow the install order qsh, qcp, stash,
  // ring, speak.
  EXPECT_EQ(out, Lines({"qsh", "speak"}));
  EXPECT_EQ(err, "install-tools: qcp: " + bin_ + "/qcp already exists and is not a link to quorvane-host; left unchanged\n"
                 "install-tools: stash: " + bin_ + "/stash already exists and is not a link to quorvane-host; left unchanged\n"
                 "install-tools: ring: " + bin_ + "/ring already exists and is not a link to quorvane-host; left unchanged\n");
  EXPECT_EQ(LinkTarget("qsh"), target_);
  EXPECT_EQ(LinkTarget("speak"), target_);
  EXPECT_EQ(LinkTarget("qcp"), "/usr/bin/true");
  EXPECT_TRUE(std::filesystem::is_directory(bin_ + "/stash"));
  auto ring = base::ReadFile(bin_ + "/ring");
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(*ring, "my own ring script\n");
}

TEST_F(ToolLinks, UninstallRemovesOnlyOurLinks) {
  {
    CaptureOutput cap(root_);
    service::InstallToolLinks(home_, target_);
  }
  // ring becomes a plain file and qcp a foreign link, so uninstall must skip both of them.
  std::filesystem::remove(bin_ + "/ring");
  std::ofstream(bin_ + "/ring") << "mine\n";
  std::filesystem::remove(bin_ + "/qcp");
  std::filesystem::create_symlink("/usr/bin/true", bin_ + "/qcp");
  CaptureOutput cap(root_);
  service::UninstallToolLinks(home_);
  // Only the three links that still point at the target are removed, reported in install order.
  EXPECT_EQ(cap.Out(), "  removed " + bin_ + "/qsh\n  removed " + bin_ + "/stash\n  removed " + bin_ + "/speak\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(bin_ + "/qsh")));
  EXPECT_TRUE(std::filesystem::is_regular_file(bin_ + "/ring"));
  EXPECT_EQ(LinkTarget("qcp"), "/usr/bin/true");
  // Nothing there: nothing printed.
  CaptureOutput cap2(root_);
  // A home with no bin directory gives no output at all.
  service::UninstallToolLinks(root_ + "/nobody");
  EXPECT_EQ(cap2.Out(), "");
}

}  // namespace
