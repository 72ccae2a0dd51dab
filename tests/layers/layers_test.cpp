// The folder graph on small trees of components: scripts/check-layers (which
// the build runs) and the CMake configuration (cmake/components.cmake) each
// refuse what breaks the layers of src/layers.txt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Three layers; svc uses lib, prog uses svc. Headers only, so the CMake
// configuration needs no compiler.
Files CleanTree() {
  return {
      {"src/layers.txt", "# lowest first\nlow: base lib lib2\nmid: svc\ntop: prog\n"},
      {"src/base/CMakeLists.txt", "qv_component(base LIBS)\n"},
      {"src/base/log.h", "#pragma once\n"},
      {"src/lib/CMakeLists.txt", "qv_component(lib LIBS qv_base)\n"},
      {"src/lib/lib.h", "#pragma once\n#include \"base/log.h\"\n"},
      {"src/svc/CMakeLists.txt", "qv_component(svc LIBS qv_base qv_lib)\n"},
      {"src/svc/svc.h", "#pragma once\n#include \"lib/lib.h\"\n"},
      {"src/prog/CMakeLists.txt", "qv_component(prog LIBS qv_base qv_svc)\n"},
      {"src/prog/prog.h", "#pragma once\n#include \"svc/svc.h\"\n"},
  };
}

const char* kProject = R"(cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES NONE)
include(${QV_SOURCE}/cmake/components.cmake)
file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
list(SORT dirs)
foreach(dir ${dirs})
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
)";

struct Outcome {
  int code = -1;
  std::string text;  // standard output and error
};

Outcome RunTool(std::vector<std::string> argv) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.stdout_mode = base::StdioMode::kPipe;
  o.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(o, std::chrono::seconds(120));
  if (!r.ok()) return {-1, r.error().message()};
  return {r->exit_code, r->out + r->err};
}

struct Case {
  const char* name;
  Files change;         // files added or replaced in the clean tree
  const char* check;    // a line of check-layers' answer; "" when it passes
  const char* configure;  // a line of CMake's refusal; "" when it configures
};

TEST(FolderGraph, CheckAndConfigurationRefuseWhatBreaksTheLayers) {
  const std::vector<Case> cases = {
      {"clean", {}, "", ""},
      {"a lower layer names a higher one",
       {{"src/lib/CMakeLists.txt", "qv_component(lib LIBS qv_base qv_svc)\n"},
        {"src/lib/lib.h", "#pragma once\n#include \"svc/svc.h\"\n"}},
       "lib (layer low) depends on svc (layer mid): a component never depends on a higher layer",
       "lib (layer low) depends on svc (layer mid): a component never depends on a higher layer"},
      {"an include of a higher layer that is not named",
       {{"src/lib/lib.h", "#pragma once\n#include \"prog/prog.h\"\n"}},
       "src/lib/lib.h: includes prog/prog.h but lib does not name prog", ""},
      {"an include reached only through another component",
       {{"src/prog/prog.h", "#pragma once\n#include \"svc/svc.h\"\n#include \"lib/lib.h\"\n"}},
       "src/prog/prog.h: includes lib/lib.h but prog does not name lib", ""},
      {"a named component that is never included",
       {{"src/prog/CMakeLists.txt", "qv_component(prog LIBS qv_base qv_svc qv_lib)\n"}},
       "prog names lib but includes none of its headers", ""},
      {"a component in no layer",
       {{"src/extra/CMakeLists.txt", "qv_component(extra LIBS qv_base)\n"},
        {"src/extra/extra.h", "#pragma once\n#include \"base/log.h\"\n"}},
       "extra is in no layer of src/layers.txt", "component extra is in no layer of"},
      {"a cycle within one layer",
       {{"src/lib/CMakeLists.txt", "qv_component(lib LIBS qv_base qv_lib2)\n"},
        {"src/lib/lib.h", "#pragma once\n#include \"lib2/lib2.h\"\n"},
        {"src/lib2/CMakeLists.txt", "qv_component(lib2 LIBS qv_base qv_lib)\n"},
        {"src/lib2/lib2.h", "#pragma once\n#include \"lib/lib.h\"\n"}},
       "cycle: lib -> lib2 -> lib", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Files files = CleanTree();
    for (const auto& [path, text] : c.change) files[path] = text;
    files["CMakeLists.txt"] = kProject;
    for (const auto& [path, text] : files) {
      fs::path p = dir.fs() / path;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }

    Outcome check = RunTool({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/scripts/check-layers", dir.str()});
    if (*c.check == '\0') {
      EXPECT_EQ(check.code, 0) << check.text;
      EXPECT_NE(check.text.find("each names what it includes"), std::string::npos) << check.text;
    } else {
      EXPECT_EQ(check.code, 1) << check.text;
      EXPECT_NE(check.text.find(c.check), std::string::npos) << check.text;
    }

    Outcome configure = RunTool({"cmake", "-S", dir.str(), "-B", dir.str() + "/build",
                                 std::string("-DQV_SOURCE=") + QV_SOURCE_DIR});
    if (*c.configure == '\0') {
      EXPECT_EQ(configure.code, 0) << configure.text;
    } else {
      EXPECT_NE(configure.code, 0) << configure.text;
      // CMake wraps long messages: compare with the line breaks taken out.
      std::string flat;
      for (char ch : configure.text) {
        if (ch == '\n') continue;
        if (ch == ' ' && !flat.empty() && flat.back() == ' ') continue;
        flat += ch;
      }
      EXPECT_NE(flat.find(c.configure), std::string::npos) << configure.text;
    }
  }
}

}  // namespace
