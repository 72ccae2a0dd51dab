// Importing a Claude Code session file: every line is copied as a raw "r:"
// record (the chat engine's Claude adapter replays them), then `ready`. The
// session key is the transcript's UUID.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/import_chat.h"
#include "base/files.h"
#include "base/strings.h"

namespace app {

// A key must be a UUID in text form: 36 characters, hyphens at positions 8, 13, 18 and 23, and hex
// digits of either case everywhere else. For example "123e4567-e89b-12d3-a456-426614174000"
// passes, while the same digits without hyphens (32 characters) fail on length.
bool IsClaudeSessionKey(std::string_view key) {
  if (key.size() != 36) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string StringField(const base::Json& obj, std::string_view key) { return base::GetString(obj, key); }

// Text that is blank after trimming, or that begins with "<", does not count as the user's own
// words, so it never names the session.
bool IsRealClaudeUserText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return !t.empty() && t.front() != '<';
}

// Only a line whose "type" is "user" yields text. A plain string content is taken whole when it
// qualifies; for an array content, the first qualifying "text" part is taken. Anything else gives
// "".
std::string ExtractFirstClaudeUserText(const base::Json& line) {
  if (!line.is_object() || StringField(line, "type") != "user") return "";
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return "";
  auto content = message->find("content");
  if (content == message->end()) return "";
  if (content->is_string() && !content->get_ref<const std::string&>().empty()) {
    const std::string& text = content->get_ref<const std::string&>();
    return IsRealClaudeUserText(text) ? text : "";
  }
  if (!content->is_array()) return "";
  for (const base::Json& part : *content) {
    if (!part.is_object() || StringField(part, "type") != "text") continue;
    std::string text = StringField(part, "text");
    if (IsRealClaudeUserText(text)) return text;
  }
  return "";
}

base::Result<ClaudeCopy> CopyClaudeAsRawHistory(const std::string& source, const std::string& destination) {
  // Open the transcript before the history file exists, so a missing source
  // leaves nothing behind.
  base::Result<int> in = OpenTranscript(source);
  if (!in.ok()) return in.error();
  base::Result<HistoryFile> out = HistoryFile::Create(destination);
  if (!out.ok()) {
    ::close(*in);
    return out.error();
  }
  ClaudeCopy copy;
  bool cwd_known = false;
  bool text_known = false;
  base::Error write_err;
  // Lines are parsed only until both the cwd and the first user text are known, and every line is
  // copied verbatim either way. A line that fails to parse is still copied.
  base::Error read_err = ForEachJSONLLine(*in, source, [&](std::string_view line) {
    if (!cwd_known || !text_known) {
      base::Result<base::Json> doc = base::ParseJSON(line);
      if (doc.ok() && doc->is_object()) {
        if (!cwd_known) {
          copy.cwd = StringField(*doc, "cwd");
          cwd_known = !copy.cwd.empty();
        }
        if (!text_known) {
          copy.first_text = ExtractFirstClaudeUserText(*doc);
          text_known = !copy.first_text.empty();
        }
      }
    }
    write_err = out->Record('r', line);
    // Returning false ends the walk at the first write failure; write_err keeps that failure so it
    // is reported below even though the read itself succeeded.
    if (write_err) return false;
    ++copy.lines;
    return true;
  });
  // A read error takes precedence over a write error. A source with no non-empty lines is refused
  // rather than stored as a session holding only the ready record.
  base::Error err = read_err ? read_err : write_err;
  if (!err && copy.lines == 0) err = base::Errorf("empty jsonl file: {}", source);
  if (!err) err = out->Record('s', R"({"type":"ready"})");
  if (!err) err = out->Close();
  // Any failure after the history file was created removes it, so a failed copy leaves no partial
  // history-<key> behind.
  if (err) {
    out->Remove();
    return err;
  }
  return copy;
}

int ImportClaude(const std::string& path, const std::string& data_dir) {
  std::string file = base::BaseName(path);
  // The key is the file name without ".jsonl", e.g. "/x/abc.jsonl" gives "abc", which must then
  // pass the UUID check.
  std::string key = base::HasSuffix(file, ".jsonl") ? file.substr(0, file.size() - 6) : file;
  if (!IsClaudeSessionKey(key)) {
    std::fprintf(stderr, "import-chat: filename %s is not a UUID\n", base::Quote(file).c_str());
    return 1;
  }
  std::string history = base::JoinPath(data_dir, "history-" + key);
  struct stat st;
  // lstat also finds a dangling link or any other entry under that name, so nothing that already
  // exists at the path is written over.
  if (::lstat(history.c_str(), &st) == 0) {
    std::fprintf(stderr, "import-chat: %s already exists — refusing to overwrite\n", history.c_str());
    return 1;
  }
  base::Result<ClaudeCopy> copy = CopyClaudeAsRawHistory(path, history);
  if (!copy.ok()) {
    std::fprintf(stderr, "import-chat: %s\n", copy.error().message().c_str());
    return 1;
  }
  ImportedRecord rec{key, SummarizeName(copy->first_text, key), copy->cwd, kChatKindClaude, ""};
  bool existing = false;
  std::string existing_name;
  base::Error err = AddImportedRecord(data_dir, rec, &existing, &existing_name);
  if (err) {
    std::fprintf(stderr, "import-chat: save sessions.json: %s\n", err.message().c_str());
    return 1;
  }
  // When sessions.json already has the key, the history just written stays in place and the
  // command still exits 0; only the stored record's name is reported.
  if (existing) {
    std::printf("imported %lld lines into %s\n", static_cast<long long>(copy->lines), history.c_str());
    std::printf("  note: sessions.json already had a record (name=%s) — left it alone\n",
                base::Quote(existing_name).c_str());
    std::fputs(kRestartLine, stdout);
    return 0;
  }
  std::printf("imported %lld lines (claude) into %s\n", static_cast<long long>(copy->lines), history.c_str());
  std::printf("  name: %s\n  cwd:  %s\n", rec.name.c_str(), rec.cwd.c_str());
  std::fputs(kRestartLine, stdout);
  return 0;
}

}  // namespace app
