// Chats with the real agent programs, driven by the stand-in model service
// inside the loopback-only network namespace.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "chat_util.h"
#include "support/agents.h"

namespace sessiontest {

// Starts the stand-in model service with `scenario` (its files in `dir`),
// prepares `home` for the agents and sets their environment in this process.
// Null (and a failed test) when something did not work.
inline std::unique_ptr<testsupport::ModelStandin> StartAgentStandin(const base::Json& scenario, const std::string& dir,
                                                                    const std::string& home) {
  auto standin = testsupport::ModelStandin::Start(scenario, dir);
  if (!standin.ok()) {
    ADD_FAILURE() << standin.error().message();
    return nullptr;
  }
  if (auto err = testsupport::PrepareAgentHome(home, (*standin)->port())) {
    ADD_FAILURE() << err.message();
    return nullptr;
  }
  for (const auto& e : testsupport::AgentEnv((*standin)->port())) {
    auto eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  return std::move(*standin);
}

// A pass-through wrapper at `path`: appends every line the host writes to
// `record` (and, when `argv_record` is set, each command line to it), then
// hands it to `program`.
inline void WriteRecordingWrapper(const std::string& path, const std::string& program, const std::string& record,
                                  const std::string& argv_record = "") {
  const std::string argv_line = argv_record.empty() ? "" : "echo \"$*\" >> '" + argv_record + "'\n";
  ASSERT_FALSE(base::WriteFileAtomic(
      path, "#!/bin/sh\n" + argv_line + "tee -a '" + record + "' | exec '" + program + "' \"$@\"\n", 0700));
}

// Chats of a manager whose agents are the real programs: the stand-in model
// service (StartStandin), the log lines captured and printed when a test
// fails, and every process left under the test's folders ended.
class AgentChatTest : public ChatTest {
 protected:
  void StartStandin(const base::Json& scenario) {
    standin_ = StartAgentStandin(scenario, root_ + "/standin", home_);
    ASSERT_TRUE(standin_);
    setenv("SHELL", "/bin/sh", 1);
    CaptureLogs();
  }
  void TearDown() override {
    EndChats();
    base::SetLogSink(nullptr);
    PrintLogsOnFailure();
    testsupport::KillProcessesUnder(root_);
    SessionTest::TearDown();
    standin_.reset();
  }
  std::unique_ptr<testsupport::ModelStandin> standin_;
};

}  // namespace sessiontest
