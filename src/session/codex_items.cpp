// Codex items as chat events: item notifications and deltas of the
// app-server become the same tool calls, text and compaction events that the
// other agents produce; spawned sub-agents hang under the call that spawned
// them.
#include <optional>

#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// Strict member reads: a member that is present, not null and of another
// type makes the whole notification undecodable (as a typed decoder would).
bool Str(const base::Json& o, const char* key, std::string* out) {
  // An absent or null member succeeds and leaves *out unchanged, while any non-string value fails:
  // {"id":5} fails the read of id, and {"id":null} passes with *out untouched.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// *out always points somewhere, to a shared empty object when the member is absent, null or
// mistyped, so callers can read members of the result without checking; a found member is pointed
// into o, which must outlive the pointer.
bool Obj(const base::Json& o, const char* key, const base::Json** out) {
  static const base::Json kEmpty = base::Json::object();
  *out = &kEmpty;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  *out = &*it;
  return true;
}

// Same contract as Obj, with a shared empty array.
bool Arr(const base::Json& o, const char* key, const base::Json** out) {
  static const base::Json kEmpty = base::Json::array();
  *out = &kEmpty;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  *out = &*it;
  return true;
}

struct CommandAction {
  std::string type, path, query;
};

struct FileChange {
  std::string diff, kind, path;
};

struct CollabState {
  std::string thread, status;
};

// Only the fields the normalisers use are kept; DecodeItem still type-checks the other members it
// reads and then discards them.
struct Item {
  std::string type, id, command, query, tool, prompt;
  std::string status;
  // has_exit tells a missing exitCode apart from an exit code of 0.
  bool has_exit = false;
  int64_t exit_code = 0;
  std::string aggregated;
  std::string arguments;  // raw JSON, "" when absent
  std::vector<CommandAction> actions;
  std::vector<FileChange> changes;
  std::vector<std::string> receivers;
  std::vector<CollabState> states;
};

// thread is empty when threadId is absent or null; item keeps its default, with an empty type,
// when item is absent or null.
struct ItemParams {
  std::string thread;
  Item item;
};

// All-or-nothing: any mistyped member, including ones read only to be thrown away (role, text,
// server, senderThreadId, content entries, action command and name, move_path, agent messages),
// makes the whole item undecodable.
std::optional<Item> DecodeItem(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Item it;
  std::string role, text, server, sender;
  if (!Str(j, "type", &it.type) || !Str(j, "id", &it.id) || !Str(j, "command", &it.command) ||
      !Str(j, "role", &role) || !Str(j, "text", &text) || !Str(j, "server", &server) ||
      !Str(j, "query", &it.query) || !Str(j, "tool", &it.tool) || !Str(j, "prompt", &it.prompt) ||
      !Str(j, "senderThreadId", &sender) || !Str(j, "status", &it.status) ||
      !Str(j, "aggregatedOutput", &it.aggregated))
    return std::nullopt;
  // exitCode must be an integer: a string or a non-integer number rejects the whole item.
  if (auto e = j.find("exitCode"); e != j.end() && !e->is_null()) {
    if (!e->is_number_integer()) return std::nullopt;
    it.has_exit = true;
    it.exit_code = e->get<int64_t>();
  }
  // arguments keeps a value of any JSON type as its marshalled text; absent or null leaves it
  // empty.
  if (auto a = j.find("arguments"); a != j.end() && !a->is_null()) it.arguments = base::MarshalRaw(*a);
  const base::Json* list = nullptr;
  if (!Arr(j, "content", &list)) return std::nullopt;
  // content entries are only validated, never kept.
  for (const auto& c : *list) {
    std::string t, x;
    if (!c.is_object() || !Str(c, "type", &t) || !Str(c, "text", &x)) return std::nullopt;
  }
  if (!Arr(j, "commandActions", &list)) return std::nullopt;
  for (const auto& a : *list) {
    CommandAction act;
    std::string cmd, name;
    if (!a.is_object() || !Str(a, "type", &act.type) || !Str(a, "command", &cmd) || !Str(a, "name", &name) ||
        !Str(a, "path", &act.path) || !Str(a, "query", &act.query))
      return std::nullopt;
    it.actions.push_back(std::move(act));
  }
  if (!Arr(j, "changes", &list)) return std::nullopt;
  for (const auto& c : *list) {
    FileChange ch;
    const base::Json* kind = nullptr;
    std::string move;
    // kind is read with Obj, so a missing kind yields an empty kind string, which
    // FileChangeStartEvents treats as an edit.
    if (!c.is_object() || !Str(c, "diff", &ch.diff) || !Str(c, "path", &ch.path) || !Obj(c, "kind", &kind) ||
        !Str(*kind, "type", &ch.kind) || !Str(*kind, "move_path", &move))
      return std::nullopt;
    it.changes.push_back(std::move(ch));
  }
  if (!Arr(j, "receiverThreadIds", &list)) return std::nullopt;
  for (const auto& r : *list) {
    if (!r.is_string()) return std::nullopt;
    it.receivers.push_back(r.get<std::string>());
  }
  const base::Json* states = nullptr;
  if (!Obj(j, "agentsStates", &states)) return std::nullopt;
  // agentsStates is keyed by thread id; a null entry keeps the thread with an empty status, which
  // never counts as terminal.
  for (auto s = states->begin(); s != states->end(); ++s) {
    CollabState cs{s.key(), ""};
    std::string msg;
    if (!s->is_null() && (!s->is_object() || !Str(*s, "status", &cs.status) || !Str(*s, "message", &msg)))
      return std::nullopt;
    it.states.push_back(std::move(cs));
  }
  return it;
}

// A missing or null item still decodes, as an empty-typed item that none of the normalisers turn
// into events.
std::optional<ItemParams> DecodeItemParams(const base::Json& params) {
  if (!params.is_object()) return std::nullopt;
  ItemParams p;
  if (!Str(params, "threadId", &p.thread)) return std::nullopt;
  auto it = params.find("item");
  if (it == params.end() || it->is_null()) return p;
  auto item = DecodeItem(*it);
  if (!item) return std::nullopt;
  p.item = std::move(*item);
  return p;
}

// tool_start and tool_end events pair up through ToolID, and ParentID nests a sub-agent's tools
// under the call that spawned it.
ChatEvent Start(std::string tool, std::string id, std::string parent, std::string input) {
  ChatEvent ev = TypeOnly("tool_start");
  ev.Tool = std::move(tool);
  ev.ToolID = std::move(id);
  ev.ParentID = std::move(parent);
  ev.Input = std::move(input);
  return ev;
}

ChatEvent End(std::string id, std::string parent, bool is_error = false) {
  ChatEvent ev = TypeOnly("tool_end");
  ev.ToolID = std::move(id);
  ev.ParentID = std::move(parent);
  ev.IsError = is_error;
  return ev;
}

// An object's JSON with its members in the order given (callers pass them
// in name order).
std::string Input(std::initializer_list<std::pair<const char*, std::string>> members) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return base::MarshalRaw(o);
}

// The first change keeps the item id and later ones get a #index suffix: an item x with three
// changes gives x, x#1 and x#2. Start and end events use the same scheme, so they pair up.
std::string ChangeID(const std::string& id, size_t i) { return i == 0 ? id : id + "#" + std::to_string(i); }

// A failed, declined or non-zero-exit item ends as an error.
bool ItemFailed(const Item& it) {
  return it.status == "failed" || it.status == "declined" || (it.has_exit && it.exit_code != 0);
}

}  // namespace

// Strips the shell wrapper, so "/bin/bash -lc 'ls -la'" becomes "ls -la". One surrounding pair of
// single quotes is removed only when both ends are quotes, and commands without the prefix come
// back unchanged.
std::string CleanCodexShellCommand(std::string_view command) {
  constexpr std::string_view kPrefix = "/bin/bash -lc ";
  if (!base::HasPrefix(command, kPrefix)) return std::string(command);
  command.remove_prefix(kPrefix.size());
  if (command.size() >= 2 && command.front() == '\'' && command.back() == '\'') {
    command.remove_prefix(1);
    command.remove_suffix(1);
  }
  return std::string(command);
}

// Keeps the first line, trims Unicode space, then counts up to max code points and cuts there with
// an ellipsis. With max 5, "hello world" gives "hello…", while "hello" comes back whole. A max <=
// 0 means no limit.
std::string FirstLineOrShort(std::string_view text, int max) {
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  text = base::TrimUnicodeSpace(text);
  if (max <= 0) return std::string(text);
  size_t i = 0;
  int n = 0;
  while (i < text.size() && n < max) {
    uint32_t cp = 0;
    size_t len = base::DecodeRune(text, i, &cp);
    // A zero-length decode still advances one byte, so invalid bytes cannot stall the loop.
    i += len == 0 ? 1 : len;
    ++n;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

// Only these statuses end a sub-agent's Agent call.
bool IsTerminalCollabStatus(std::string_view s) {
  return s == "completed" || s == "errored" || s == "interrupted" || s == "notFound" || s == "shutdown";
}

// A command with exactly one read or search action that carries a path or query is shown as Read
// or Grep. Any other command, including one with several actions, is Bash with the cleaned
// command. An undecodable item becomes Bash with an empty command.
std::pair<std::string, std::string> CodexCommandExecTool(const base::Json& item) {
  auto it = DecodeItem(item);
  if (!it) return {"Bash", Input({{"command", ""}})};
  if (it->actions.size() == 1) {
    const auto& a = it->actions[0];
    if (a.type == "read" && !a.path.empty()) return {"Read", Input({{"file_path", a.path}})};
    if (a.type == "search" && !a.query.empty()) {
      if (a.path.empty()) return {"Grep", Input({{"pattern", a.query}})};
      return {"Grep", Input({{"path", a.path}, {"pattern", a.query}})};
    }
  }
  return {"Bash", Input({{"command", CleanCodexShellCommand(it->command)}})};
}

// One tool_start per change, all under parent: add becomes Write, delete becomes Bash running rm
// on the path, and any other kind becomes Edit with the diff. An undecodable item yields no
// events.
std::vector<ChatEvent> FileChangeStartEvents(const base::Json& item, const std::string& parent) {
  std::vector<ChatEvent> out;
  auto it = DecodeItem(item);
  if (!it) return out;
  for (size_t i = 0; i < it->changes.size(); ++i) {
    const auto& c = it->changes[i];
    if (c.kind == "add") {
      out.push_back(Start("Write", ChangeID(it->id, i), parent, Input({{"diff", c.diff}, {"file_path", c.path}})));
    } else if (c.kind == "delete") {
      out.push_back(Start("Bash", ChangeID(it->id, i), parent, Input({{"command", "rm " + c.path}})));
    } else {
      out.push_back(Start("Edit", ChangeID(it->id, i), parent, Input({{"diff", c.diff}, {"file_path", c.path}})));
    }
  }
  return out;
}

// Every change's end carries the whole item's failure, since the item reports one status for all
// its changes.
std::vector<ChatEvent> FileChangeEndEvents(const base::Json& item, const std::string& parent) {
  std::vector<ChatEvent> out;
  auto it = DecodeItem(item);
  if (!it) return out;
  const bool failed = ItemFailed(*it);
  for (size_t i = 0; i < it->changes.size(); ++i) out.push_back(End(ChangeID(it->id, i), parent, failed));
  return out;
}

// Maps a sub-agent's thread to the tool id of the spawnAgent call that created it; the main thread
// and unknown threads give an empty parent, meaning top level.
std::string Session::LookupCodexParent(const std::string& thread) {
  if (thread.empty()) return "";
  std::lock_guard<std::mutex> lock(mu_);
  auto it = chat_.codex.subagents.find(thread);
  return it == chat_.codex.subagents.end() ? "" : it->second;
}

// A later registration for the same thread overwrites the earlier call.
void Session::RegisterCodexSubagent(const std::string& thread, const std::string& call) {
  if (thread.empty() || call.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  chat_.codex.subagents[thread] = call;
}

void Session::UnregisterCodexSubagent(const std::string& thread) {
  if (thread.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  chat_.codex.subagents.erase(thread);
}

// Each terminal state of a registered sub-agent emits the end of its Agent call at top level and
// drops the registration, so a second report of the same finished thread ends nothing. Lookup and
// erase share one lock, so concurrent callers cannot both end the same call.
std::vector<ChatEvent> Session::CollectCollabEndEvents(const base::Json& item) {
  std::vector<ChatEvent> out;
  auto it = DecodeItem(item);
  if (!it) return out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& st : it->states) {
    if (!IsTerminalCollabStatus(st.status)) continue;
    auto reg = chat_.codex.subagents.find(st.thread);
    if (reg == chat_.codex.subagents.end()) continue;
    out.push_back(End(reg->second, ""));
    chat_.codex.subagents.erase(reg);
  }
  return out;
}

// An item with a non-empty command is treated as a command execution whatever its type; user
// messages and unknown types produce no events.
std::vector<ChatEvent> Session::NormalizeCodexItemStarted(const base::Json& params) {
  auto p = DecodeItemParams(params);
  if (!p) return {};
  const std::string parent = LookupCodexParent(p->thread);
  const Item& it = p->item;
  const base::Json& raw = params["item"];
  if (it.type == "userMessage") return {};
  if (it.type == "commandExecution" || !it.command.empty()) {
    auto [tool, input] = CodexCommandExecTool(raw);
    return {Start(tool, it.id, parent, input)};
  }
  if (it.type == "fileChange") return FileChangeStartEvents(raw, parent);
  if (it.type == "webSearch") return {Start("WebSearch", it.id, parent, Input({{"query", it.query}}))};
  // Missing, null or empty-string arguments become {}, so these cases still give an object as the
  // tool input.
  if (it.type == "mcpToolCall" || it.type == "dynamicToolCall") {
    std::string input = it.arguments;
    if (input.empty() || input == "null" || input == "\"\"") input = "{}";
    return {Start(it.tool.empty() ? "Tool" : it.tool, it.id, parent, input)};
  }
  // The trigger is always reported as manual.
  if (it.type == "contextCompaction") {
    ChatEvent ev = TypeOnly("chat_compact");
    ev.Input = R"({"trigger":"manual"})";
    return {ev};
  }
  // A collab call's start can already carry terminal states of earlier sub-agents, so those ends
  // come first. Only spawnAgent opens a new Agent call, described by the prompt's first line cut
  // to 60 code points.
  if (it.type == "collabAgentToolCall") {
    std::vector<ChatEvent> out = CollectCollabEndEvents(raw);
    if (it.tool == "spawnAgent") {
      out.push_back(Start("Agent", it.id, parent,
                          Input({{"description", FirstLineOrShort(it.prompt, 60)}, {"prompt", it.prompt}})));
    }
    return out;
  }
  return {};
}

std::vector<ChatEvent> Session::NormalizeCodexItemCompleted(const base::Json& params) {
  auto p = DecodeItemParams(params);
  if (!p) return {};
  const std::string parent = LookupCodexParent(p->thread);
  const Item& it = p->item;
  const base::Json& raw = params["item"];
  if (it.type == "commandExecution") {
    std::vector<ChatEvent> out;
    bool streamed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // erase both tests and clears the streamed mark, so the set does not keep entries for
      // completed commands.
      streamed = chat_.codex.streamed.erase(it.id) > 0;
    }
    // A fast command sends no output delta: its whole output is the
    // completed item's.
    if (!streamed && !it.aggregated.empty()) {
      ChatEvent ev = TypeOnly("tool_output");
      ev.Output = it.aggregated;
      ev.ToolID = it.id;
      ev.ParentID = parent;
      out.push_back(std::move(ev));
    }
    // The end comes after any fallback output, so the output attaches before the call closes.
    out.push_back(End(it.id, parent, ItemFailed(it)));
    return out;
  }
  if (it.type == "fileChange") return FileChangeEndEvents(raw, parent);
  if (it.type == "webSearch" || it.type == "mcpToolCall" || it.type == "dynamicToolCall") {
    return {End(it.id, parent, ItemFailed(it))};
  }
  if (it.type == "collabAgentToolCall") {
    // The spawned thread is known only on completion: its first receiver is mapped to this call so
    // its later events nest under it, and the same item's states may end it at once.
    if (it.tool == "spawnAgent" && !it.receivers.empty()) RegisterCodexSubagent(it.receivers[0], it.id);
    return CollectCollabEndEvents(raw);
  }
  return {};
}

// Deltas are routed by substrings of the method name; other methods, mistyped members and empty
// deltas yield nothing.
std::vector<ChatEvent> Session::NormalizeCodexDelta(const std::string& method, const base::Json& params) {
  if (!params.is_object()) return {};
  std::string delta, item_id, thread;
  if (!Str(params, "delta", &delta) || !Str(params, "itemId", &item_id) || !Str(params, "threadId", &thread))
    return {};
  if (delta.empty()) return {};
  const std::string parent = LookupCodexParent(thread);
  if (method.find("agentMessage") != std::string::npos) {
    ChatEvent ev = TypeOnly("text_delta");
    ev.Content = std::move(delta);
    ev.ParentID = parent;
    return {ev};
  }
  if (method.find("command_execution_output") != std::string::npos ||
      method.find("commandExecutionOutput") != std::string::npos) {
    // The streamed mark stops the completed item from repeating the output; an empty item id is
    // not recorded.
    if (!item_id.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      chat_.codex.streamed.insert(item_id);
    }
    ChatEvent ev = TypeOnly("tool_output");
    ev.Output = std::move(delta);
    ev.ToolID = std::move(item_id);
    ev.ParentID = parent;
    return {ev};
  }
  return {};
}

}  // namespace session
