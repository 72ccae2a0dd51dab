/*
 * Implements the speak command. It parses an optional --voice flag and takes the text from the
 * remaining arguments, or else from all of the input stream. It prefixes the session name when
 * there is one and sends a single "speak" request over the status client. Exit code 2 means usage
 * (a bad flag or empty text), 1 means any read, connection or daemon failure, and 0 means the
 * daemon accepted the request.
 */
#include "cli/speak.h"

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/strings.h"
#include "cli/flags.h"
#include "status/client.h"

namespace cli {
namespace {

void Usage(std::ostream& err) {
  err << "usage: speak [--voice <id>] <text>\n"
      << "       echo <text> | speak\n"
      << "\n"
      << "Plays a short spoken message on every paired device. Intended\n"
      << "for AI agents running inside a quorvane session.\n";
}

}  // namespace

// Binds the command to the process's own stdin and stderr.
int RunSpeak(const std::vector<std::string>& args) { return RunSpeak(args, std::cin, std::cerr); }

int RunSpeak(const std::vector<std::string>& args, std::istream& in, std::ostream& err) {
  std::string voice;
  FlagSet flags;
  flags.String("voice", &voice, "Piper voice id (empty = host default)");
  FlagSet::Parsed parsed = flags.Parse(args);
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    if (!parsed.message.empty()) err << parsed.message << "\n";
    Usage(err);
    return 2;
  }

  std::string text;
  // Positional words win: the input stream is read only when no words follow the flags, and then
  // it is read to its end.
  if (!parsed.rest.empty()) {
    text = base::Join(parsed.rest, " ");
  } else {
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      err << "speak: read stdin: read error\n";
      return 1;
    }
    // Trimming means input of only whitespace leaves empty text, which is reported as a usage
    // error (exit 2) rather than sent.
    text = std::string(base::TrimUnicodeSpace(all));
  }
  if (text.empty()) {
    Usage(err);
    return 2;
  }
  const char* session = std::getenv("QUORVANE_SESSION_NAME");
  // The session name is trimmed too, so QUORVANE_SESSION_NAME=" dev " with text "hi" sends "dev:
  // hi". An unset or blank name adds nothing.
  std::string prefix = session ? std::string(base::TrimUnicodeSpace(session)) : "";
  if (!prefix.empty()) text = prefix + ": " + text;

  auto client = status::Dial();
  if (!client) {
    err << "speak: quorvane-host not running? (" << client.error().message() << ")\n";
    return 1;
  }
  status::Request req;
  req.cmd = "speak";
  req.speak_text = text;
  req.speak_voice = voice;
  auto resp = client->Send(req);
  // The client is closed before the reply is checked, so every path after Send has released the
  // connection.
  client->Close();
  if (!resp) {
    err << "speak: IPC error: " << resp.error().message() << "\n";
    return 1;
  }
  // A daemon error string takes precedence over the ok flag.
  if (!resp->error.empty()) {
    err << "speak: " << resp->error << "\n";
    return 1;
  }
  // A refusal without a reason still failed.
  if (!resp->ok) {
    err << "speak: request failed\n";
    return 1;
  }
  return 0;
}

}  // namespace cli
