// Importing a Codex rollout: the conversation's user prompts and assistant
// replies become synthetic chat events under a new session key; the record
// keeps the Codex session id as `nativeId` so the chat can resume that thread.
#include <sys/stat.h>

#include <cstdio>

#include "app/import_chat.h"
#include "base/files.h"
#include "base/strings.h"

namespace app {

namespace {

// User text that begins with this phrase counts as synthetic, so it neither names the session nor
// becomes a prompt.
constexpr char kHostInstructionsStart[] = "You are running inside a quorvane host";

// Reads a member that must be a text when present; null counts as absent.
bool TextMember(const base::Json& obj, const char* key, std::string* out) {
  // Returns false only for a present, non-null member that is not a string; when the member is
  // absent or null, *out keeps its earlier value.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A null payload clears both id and cwd. An object is decoded into temporaries first, so a
// malformed member leaves the earlier values untouched, and a later session_meta line overrides an
// earlier one.
bool DecodeMeta(const base::Json& payload, std::string* id, std::string* cwd) {
  if (payload.is_null()) {
    id->clear();
    cwd->clear();
    return true;
  }
  if (!payload.is_object()) return false;
  std::string new_id, new_cwd;
  if (!TextMember(payload, "id", &new_id) || !TextMember(payload, "cwd", &new_cwd)) return false;
  *id = std::move(new_id);
  *cwd = std::move(new_cwd);
  return true;
}

// A null payload yields an empty item that is still kept. A null content part becomes an empty
// part, and any member of the wrong type rejects the whole item.
bool DecodeItem(const base::Json& payload, CodexRolloutItem* item) {
  if (payload.is_null()) return true;
  if (!payload.is_object()) return false;
  if (!TextMember(payload, "type", &item->type) || !TextMember(payload, "role", &item->role)) return false;
  auto content = payload.find("content");
  if (content == payload.end() || content->is_null()) return true;
  if (!content->is_array()) return false;
  for (const base::Json& p : *content) {
    CodexRolloutContentPart part;
    if (!p.is_null()) {
      if (!p.is_object() || !TextMember(p, "type", &part.type) || !TextMember(p, "text", &part.text)) return false;
    }
    item->content.push_back(std::move(part));
  }
  return true;
}

base::Json Event(const char* type) { return base::Json{{"type", type}}; }

}  // namespace

// Only the input_text parts of a user message are joined, with no separator, and the result is
// trimmed; other items give "".
std::string CodexUserText(const CodexRolloutItem& item) {
  if (item.type != "message" || item.role != "user") return "";
  std::string text;
  for (const CodexRolloutContentPart& part : item.content) {
    if (part.type == "input_text") text += part.text;
  }
  return std::string(base::TrimSpace(text));
}

// Unlike the user text, the joined output_text parts are not trimmed.
std::string CodexAssistantText(const CodexRolloutItem& item) {
  if (item.type != "message" || item.role != "assistant") return "";
  std::string text;
  for (const CodexRolloutContentPart& part : item.content) {
    if (part.type == "output_text") text += part.text;
  }
  return text;
}

bool IsCodexSyntheticUserText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return t.empty() || t.front() == '<' || base::HasPrefix(t, kHostInstructionsStart);
}

// A line that fails to parse, is not an object, or lacks a text type or a payload is skipped
// rather than failing the read. Only session_meta and response_item lines are used, and the first
// prompt is the first user text that is not synthetic.
base::Result<CodexRollout> ReadCodexRollout(const std::string& path) {
  CodexRollout rollout;
  base::Error err = ForEachJSONLLine(path, [&](std::string_view line) {
    base::Result<base::Json> doc = base::ParseJSON(line);
    if (!doc.ok() || !(doc->is_object() || doc->is_null())) return true;
    if (doc->is_null()) return true;  // no type: nothing this import reads
    std::string type;
    if (!TextMember(*doc, "type", &type)) return true;
    auto payload = doc->find("payload");
    if (payload == doc->end()) return true;
    if (type == "session_meta") {
      (void)DecodeMeta(*payload, &rollout.session_id, &rollout.cwd);
    } else if (type == "response_item") {
      CodexRolloutItem item;
      if (!DecodeItem(*payload, &item)) return true;
      if (rollout.first_prompt.empty()) {
        std::string text = CodexUserText(item);
        if (!IsCodexSyntheticUserText(text)) rollout.first_prompt = text;
      }
      rollout.items.push_back(std::move(item));
    }
    return true;
  });
  if (err) return err;
  // A rollout whose items hold no messages still passes here and produces a history with only the
  // ready record.
  if (rollout.items.empty()) return base::Errorf("rollout has no response_items: {}", path);
  return rollout;
}

// Each real user prompt becomes a "prompt" event and each non-empty assistant reply a
// "text_delta". A "done" closes each assistant run, before the next prompt and at the end. The
// count returned includes the done events but not "ready".
base::Result<int> WriteCodexSyntheticHistory(const std::string& history_path, const CodexRollout& rollout) {
  base::Result<HistoryFile> out = HistoryFile::Create(history_path);
  if (!out.ok()) return out.error();
  int events = 0;
  std::string last_role;
  base::Error err;
  auto write = [&](const base::Json& event) {
    // After the first failed write, later writes are skipped and the loop below stops.
    if (err) return;
    err = out->Record('s', base::Marshal(event));
    ++events;
  };
  for (const CodexRolloutItem& item : rollout.items) {
    if (err) break;
    if (item.type != "message") continue;
    if (item.role == "user") {
      std::string text = CodexUserText(item);
      if (IsCodexSyntheticUserText(text)) continue;
      // Consecutive assistant messages stay one turn. For example, user, assistant, assistant,
      // user gives prompt, text_delta, text_delta, done, prompt.
      if (last_role == "assistant") write(Event("done"));
      write(base::Json{{"text", text}, {"type", "prompt"}});
      last_role = "user";
    } else if (item.role == "assistant") {
      std::string text = CodexAssistantText(item);
      if (text.empty()) continue;
      write(base::Json{{"content", text}, {"type", "text_delta"}});
      last_role = "assistant";
    }
  }
  if (last_role == "assistant") write(Event("done"));
  if (!err) err = out->Record('s', base::Marshal(Event("ready")));
  if (!err) err = out->Close();
  if (err) {
    out->Remove();
    return err;
  }
  return events;
}

int ImportCodex(const std::string& path, const std::string& data_dir) {
  // A fresh random key names the history; the Codex id is kept separately as the native id.
  std::string key = base::NewUUID();
  std::string history = base::JoinPath(data_dir, "history-" + key);
  struct stat st;
  if (::lstat(history.c_str(), &st) == 0) {
    std::fprintf(stderr, "import-chat: %s already exists (uuid collision?) — aborting\n", history.c_str());
    return 1;
  }
  base::Result<CodexRollout> rollout = ReadCodexRollout(path);
  if (!rollout.ok()) {
    std::fprintf(stderr, "import-chat: %s\n", rollout.error().message().c_str());
    return 1;
  }
  // This check runs after the whole rollout is read but before any file is created, so this
  // failure leaves nothing on disk.
  if (rollout->session_id.empty()) {
    std::fputs("import-chat: rollout has no session_meta.payload.id\n", stderr);
    return 1;
  }
  base::Result<int> events = WriteCodexSyntheticHistory(history, *rollout);
  if (!events.ok()) {
    std::fprintf(stderr, "import-chat: %s\n", events.error().message().c_str());
    return 1;
  }
  ImportedRecord rec{key, SummarizeName(rollout->first_prompt, key), rollout->cwd, kChatKindCodex,
                     rollout->session_id};
  bool existing = false;
  std::string existing_name;
  base::Error err = AddImportedRecord(data_dir, rec, &existing, &existing_name);
  if (err) {
    std::fprintf(stderr, "import-chat: save sessions.json: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("imported %d events (codex) into %s\n", *events, history.c_str());
  std::printf("  name:   %s\n  cwd:    %s\n  native: %s\n", rec.name.c_str(), rec.cwd.c_str(),
              rollout->session_id.c_str());
  std::fputs(kRestartLine, stdout);
  return 0;
}

}  // namespace app
