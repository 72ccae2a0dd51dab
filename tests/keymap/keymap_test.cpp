/*
 * Tests keymap detection: reading the layout from setxkbmap query output, turning keysym names
 * into characters, reading an xmodmap-style key table into a map from each character to a key code
 * and level, and the map's JSON form. Detect is then run two ways. First against shell scripts
 * that stand in for setxkbmap and xmodmap on a PATH holding only them. Then against a real Xvfb
 * server switched between the us and de layouts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "keymap/keymap.h"
#include "support/xvfb.h"
#include "support/temp_dir.h"

namespace {

using keymap::CharMap;

// ParseLayout keeps the first entry of a comma-separated list and trims blanks around it. It falls
// back to "us" when no line starts with "layout:", so the options line shows that "layout:" inside
// another line does not count.
TEST(KeymapParse, LayoutFromSetxkbmapQuery) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"rules:      evdev\nmodel:      pc105\nlayout:     de,us\nvariant:    ,\n", "de"},
      {"layout:     fr\n", "fr"},
      {"  layout:   gb  \n", "gb"},
      {"rules: evdev\nmodel: pc105\n", "us"},
      {"layout:\nlayout: ch\n", "ch"},  // a layout line without a value is skipped
      {"", "us"},
      {"options: layout:x\n", "us"},
  };
  for (const auto& c : cases) EXPECT_EQ(keymap::ParseLayout(c.out), c.want) << c.out;
}

TEST(KeymapParse, SymToChar) {
  struct Case {
    const char* sym;
    std::string want;
  } cases[] = {
      {"a", "a"},          {"A", "A"},           {"1", "1"},
      {"space", " "},      {"EuroSign", "\u20ac"}, {"mu", "\u00b5"},
      {"periodcentered", "\u00b7"}, {"ssharp", "\u00df"}, {"at", "@"},
      {"U20AC", "\u20ac"}, {"U41", ""},          {"U0020", ""},
      {"U0021", "!"},      {"U110000", "\uFFFD"}, {"UD800", "\uFFFD"},
      {"U-0041", ""},      {"U+0041", "A"},      {"U1F600", "\U0001F600"},
      {"Ugrave", "\u00d9"}, {"UFFFFFFFFF", ""},   {"Uxyz1", ""},
      {"F1", ""},          {"Shift_L", ""},      {"KP_Enter", ""},
      {"Greek_OMEGA", ""}, {"", ""},
  };
  // Named keysyms give their characters, and Ugrave is read as a name, not as hex. U-forms take
  // hex code points: U+0041 gives A and U0021 gives !, but U41 and U0020 give nothing. Past
  // U+10FFFF or a surrogate gives U+FFFD, and minus-signed, overlong or non-hex forms give
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(keymap::SymToChar(c.sym), c.want) << c.sym;
  // Pins the named-keysym table at 73 entries, so adding or dropping a name must update this
  // count.
  EXPECT_EQ(keymap::KeysymTableSize(), 73u);
}

TEST(KeymapParse, KeyTableLines) {
  std::string fixture =
      "keycode   8 =\n"
      "keycode   9 = Escape NoSymbol Escape\n"
      "keycode  10 = dead_circumflex degree dead_circumflex degree\n"
      "keycode  24 = q Q q Q at Greek_OMEGA at\n"
      "keycode  38 = a A a A\n"
      "keycode  39 = s S\n"
      "keycode  40 = d D d D eth ETH eth\n"
      "keycode  41 = q x x x x x\n"
      "not a key line\n"
      "keycode  51 = numbersign apostrophe numbersign apostrophe rightsinglequotemark U20AC\n";
  // Each keycode becomes that number minus 8, so 24 gives 16 and 51 gives 43. The first two names
  // give levels 0 and 1, and the fifth and sixth give levels 2 and 3, as @ on 24 and the euro sign
  // on 51 show. A line with no names, or one not in keycode form, adds nothing.
  CharMap m = keymap::ParseKeyTable(fixture);
  CharMap want = {
      {"\u00b0", {2, 1}},                   // dead key at 0 skipped, position 1 examined
      {"q", {16, 0}}, {"Q", {16, 1}}, {"@", {16, 2}},  // Greek_OMEGA gives nothing
      {"a", {30, 0}}, {"A", {30, 1}},
      {"s", {31, 0}}, {"S", {31, 1}},       // two names: levels 0 and 1 only
      {"d", {32, 0}}, {"D", {32, 1}},       // eth/ETH have no character
      {"x", {33, 1}},                       // q was already mapped by the earlier line
      {"#", {43, 0}}, {"'", {43, 1}}, {"\u20ac", {43, 3}},
  };
  EXPECT_EQ(m, want);
}

TEST(KeymapParse, EarlierLineWinsWhateverTheLevel) {
  CharMap m = keymap::ParseKeyTable(
      "keycode  11 = 2 quotedbl 2 quotedbl at oneeighth\n"
      "keycode  24 = at Q\n");
  // The @ from keycode 11 at level 2 is kept over the later level-0 @ on 24.
  EXPECT_EQ(m.at("@"), (std::array<int, 2>{3, 2}));
  EXPECT_EQ(m.at("Q"), (std::array<int, 2>{16, 1}));
  // Only listed names are added; Q on keycode 24 brings no lowercase q with it.
  EXPECT_EQ(m.count("q"), 0u);
}

TEST(KeymapParse, JsonForm) {
  keymap::KeyMap km;
  km.layout = "de";
  km.char_map = {{"z", {21, 0}}, {"<", {86, 0}}, {"a", {30, 0}}};
  EXPECT_EQ(base::Marshal(km.ToJson()),
            R"({"layout":"de","charMap":{"\u003c":[86,0],"a":[30,0],"z":[21,0]}})");
  km.display_layout["1"] = {"x"};
  EXPECT_EQ(base::Marshal(km.ToJson()),
            R"({"layout":"de","charMap":{"\u003c":[86,0],"a":[30,0],"z":[21,0]},"displayLayout":{"1":["x"]}})");
}

// A folder of stand-in X programs first (and only) on PATH.
class KeymapStandIns : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  // PATH is narrowed to the temp folder so Detect can reach no real X program. DISPLAY is saved
  // together with whether it was set at all, so TearDown can restore or unset it.
  void SetUp() override {
    dir_ = tmp_.path();
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
    const char* d = std::getenv("DISPLAY");
    had_display_ = d != nullptr;
    old_display_ = d ? d : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (had_display_) {
      ::setenv("DISPLAY", old_display_.c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // A script that notes its DISPLAY, prints `out` and exits with `code`.
  void Script(const std::string& name, const std::string& out, int code) {
    std::string path = dir_ + "/" + name;
    std::ofstream f(path);
    // The script resets its own PATH so printf and cat still run. The quoted heredoc passes `out`
    // through unexpanded, so `out` must be empty or end in a newline or the EOF marker joins its
    // last line.
    f << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf %s \"$DISPLAY\" > " << dir_ << "/" << name << ".display\ncat <<'EOF'\n"
      << out << "EOF\nexit " << code << "\n";
    f.close();
    ::chmod(path.c_str(), 0755);
  }
  std::string SeenDisplay(const std::string& name) {
    auto s = base::ReadFile(dir_ + "/" + name + ".display");
    // "<not run>" marks a script that never wrote its display file.
    return s ? std::string(*s) : "<not run>";
  }

  std::string dir_, old_path_, old_display_;
  bool had_display_ = false;
};

const char kFixture[] =
    "keycode  24 = q Q q Q at Greek_OMEGA at\n"
    "keycode  38 = a A a A\n"
    "keycode   9 = Escape NoSymbol Escape\n";

TEST_F(KeymapStandIns, DetectUsesBothProgramsOnOneDisplay) {
  Script("setxkbmap", "rules:      evdev\nlayout:     de,us\n", 0);
  Script("xmodmap", kFixture, 0);
  struct Case {
    const char* display;  // nullptr: unset
    const char* seen;
  } cases[] = {{":1", ":1"}, {nullptr, ":0"}, {"", ":0"}};
  for (const auto& c : cases) {
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    auto km = keymap::Detect();
    ASSERT_TRUE(km.ok()) << km.error().message();
    EXPECT_EQ(km->layout, "de");
    // Escape and Greek_OMEGA give no character, leaving five entries from the fixture.
    EXPECT_EQ(km->char_map, (CharMap{{"q", {16, 0}}, {"Q", {16, 1}}, {"@", {16, 2}}, {"a", {30, 0}}, {"A", {30, 1}}}));
    EXPECT_EQ(SeenDisplay("setxkbmap"), c.seen);
    EXPECT_EQ(SeenDisplay("xmodmap"), c.seen);
  }
}

TEST_F(KeymapStandIns, FailingSetxkbmapGivesUs) {
  ::setenv("DISPLAY", ":5", 1);
  Script("setxkbmap", "layout:     de\n", 1);
  Script("xmodmap", kFixture, 0);
  auto km = keymap::Detect();
  ASSERT_TRUE(km.ok());
  EXPECT_EQ(km->layout, "us");
  // A failing setxkbmap still leaves the layout "us" while xmodmap's table is read in full.
  EXPECT_EQ(km->char_map.size(), 5u);
  // Missing altogether: "us" too.
  std::filesystem::remove(dir_ + "/setxkbmap");
  km = keymap::Detect();
  ASSERT_TRUE(km.ok());
  EXPECT_EQ(km->layout, "us");
}

TEST_F(KeymapStandIns, XmodmapFailuresAreErrors) {
  Script("setxkbmap", "layout:     de\n", 0);
  auto km = keymap::Detect();  // no xmodmap on PATH
  ASSERT_FALSE(km.ok());
  // Failures of xmodmap fail Detect, with an "xmodmap:" prefix on the exec or exit-status message.
  EXPECT_EQ(km.error().message(), "xmodmap: exec: \"xmodmap\": executable file not found in $PATH");
  Script("xmodmap", "", 1);
  km = keymap::Detect();
  ASSERT_FALSE(km.ok());
  EXPECT_EQ(km.error().message(), "xmodmap: exit status 1");
  Script("xmodmap", "", 0);  // empty table: an empty map, no error
  km = keymap::Detect();
  ASSERT_TRUE(km.ok());
  EXPECT_TRUE(km->char_map.empty());
}

TEST(KeymapXvfb, GermanLayoutAgainstUs) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start()) << "could not start Xvfb";
  const char* old = std::getenv("DISPLAY");
  std::string old_display = old ? old : "";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto set_layout = [](const char* layout) {
    base::SpawnOptions o;
    o.argv = {"setxkbmap", layout};
    // Runs the real setxkbmap against the Xvfb display that DISPLAY now names.
    auto r = base::Run(o, std::chrono::seconds(30));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->exit_code, 0) << r->err;
  };

  set_layout("us");
  auto us = keymap::Detect();
  set_layout("de");
  auto de = keymap::Detect();
  // DISPLAY is restored before the assertions, since a failed ASSERT returns early and would skip
  // the restore.
  if (old) {
    ::setenv("DISPLAY", old_display.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ASSERT_TRUE(us.ok()) << us.error().message();
  ASSERT_TRUE(de.ok()) << de.error().message();
  EXPECT_EQ(us->layout, "us");
  EXPECT_EQ(de->layout, "de");
  // z and y change places.
  EXPECT_EQ(us->char_map.at("z"), (std::array<int, 2>{44, 0}));
  EXPECT_EQ(us->char_map.at("y"), (std::array<int, 2>{21, 0}));
  EXPECT_EQ(de->char_map.at("z"), us->char_map.at("y"));
  EXPECT_EQ(de->char_map.at("y"), us->char_map.at("z"));
  // Shift on the de z key (21) gives Z at level 1.
  EXPECT_EQ(de->char_map.at("Z"), (std::array<int, 2>{21, 1}));
  // The at sign is AltGr+q on the German layout, Shift+2 on the US one.
  EXPECT_EQ(de->char_map.at("@"), (std::array<int, 2>{16, 2}));
  EXPECT_EQ(us->char_map.at("@"), (std::array<int, 2>{3, 1}));
  EXPECT_EQ(de->char_map.at("\u00e4"), (std::array<int, 2>{40, 0}));
  EXPECT_EQ(de->char_map.at("\u20ac"), (std::array<int, 2>{18, 2}));
  EXPECT_EQ(us->char_map.count("\u00e4"), 0u);
}

}  // namespace
