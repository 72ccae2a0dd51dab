// The file operations group of a control channel. Requests run one at a time
// on the client's control worker; uploads wait in the process-wide upload
// table (capped, freed when the channel closes) until their last piece.
#include "datachannel/file_ops.h"

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "datachannel/control_handler.h"
#include "datachannel/fields.h"
#include "datachannel/uploads.h"
#include "session/files.h"

namespace datachannel {
namespace {

std::string ReadPayload(const base::Json& header, std::string_view bytes) {
  const std::string h = base::Marshal(header);
  std::string out;
  out.reserve(4 + h.size() + bytes.size());
  const uint32_t n = static_cast<uint32_t>(h.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += h;
  out.append(bytes.data(), bytes.size());
  return out;
}

session::UploadMode ModeOf(const std::string& mode) {
  if (mode == "overwrite") return session::UploadMode::kOverwrite;
  if (mode == "rename") return session::UploadMode::kRename;
  return session::UploadMode::kAsk;
}

class FileOps : public ControlOps {
 public:
  explicit FileOps(ControlHandler& h) : h_(h) {}

  void Handle(const Request& req) override {
    switch (req.type) {
      case ctl::kFileList: return HandleList(req.payload);
      case ctl::kFileRead: return HandleRead(req.payload);
      case ctl::kFileUpload: return HandleUpload(req.payload, req.flags);
      case ctl::kFileDelete: return HandleDelete(req.payload);
      default: return;
    }
  }

  void Closed() override { FileUploads().FreeOwner(&h_); }

 private:
  std::string LogID() const { return base::SafeText(h_.ClientID()); }

  void HandleList(std::string_view payload) {
    std::string path;
    auto parsed = base::ParseJSON(payload);
    if (parsed && parsed->is_object()) path = base::GetString(*parsed, "path");
    QV_LOG("fs: list {} from {}", base::Quote(path), LogID());
    auto listing = session::ListDir(path);
    base::Json reply{{"path", listing.resolved}};
    if (listing.err) {
      QV_LOG("fs: list {} → error: {}", base::Quote(path), listing.err.message());
      reply["entries"] = nullptr;
      reply["error"] = listing.err.message();
    } else {
      QV_LOG("fs: list {} → resolved={} entries={}", base::Quote(path), base::Quote(listing.resolved),
             listing.entries.size());
      base::Json entries = base::Json::array();
      for (const auto& e : listing.entries) entries.push_back(session::ToJson(e));
      reply["entries"] = std::move(entries);
    }
    h_.SendControl(ctl::kFileListResult, 0, base::Marshal(reply));
  }

  void SendReadError(const std::string& req_id, const std::string& path, const std::string& message) {
    h_.SendControl(ctl::kFileReadResult, 0,
                   ReadPayload(base::Json{{"error", message}, {"path", path}, {"reqId", req_id}}, {}));
  }

  void HandleRead(std::string_view payload) {
    Fields f(payload);
    const std::string req_id = f.Str("reqId");
    const std::string path = f.Str("path");
    const int64_t offset = f.Int("offset");
    const int64_t length = f.Int("length");
    if (f.Err()) return SendReadError(req_id, path, f.Err().message());
    auto r = session::ReadFileRange(path, offset, length);
    if (r.err) return SendReadError(req_id, path, r.err.message());
    const bool eof = offset + static_cast<int64_t>(r.data.size()) >= r.size;
    base::Json header{{"eof", eof}, {"offset", offset}, {"path", path}, {"reqId", req_id}, {"size", r.size}};
    h_.SendControl(ctl::kFileReadResult, 0, ReadPayload(header, r.data));
  }

  void SendUploadReply(const std::string& req_id, const std::string& path, bool ok, bool exists,
                       const std::string& message) {
    base::Json reply{{"reqId", req_id}, {"path", path}, {"ok", ok}};
    if (exists) reply["exists"] = true;
    if (!message.empty()) reply["error"] = message;
    h_.SendControl(ctl::kFileUpload, 0, base::Marshal(reply));
  }

  void HandleUpload(std::string_view payload, uint8_t flags) {
    if (flags == 0) return StartUpload(payload);
    auto appended = FileUploads().Append(h_.ClientID(), payload);
    if (!appended) {
      // Over the cap: the table dropped the upload.
      QV_LOG("fs: upload from {} refused: {}", LogID(), appended.error().message());
      SendUploadReply(current_req_, current_path_, false, false, appended.error().message());
      return;
    }
    if (!*appended || flags != 1) return;
    auto upload = FileUploads().Take(h_.ClientID());
    if (!upload) return;
    const int64_t got = static_cast<int64_t>(upload->content.size());
    if (upload->size >= 0 && upload->size != got) {
      const std::string msg = fmt::format("size mismatch: announced {} bytes, received {}", upload->size, got);
      QV_LOG("fs: upload write error: {}", msg);
      return SendUploadReply(upload->req_id, upload->path, false, false, msg);
    }
    if (auto err = session::WriteFileAtomic(upload->path, upload->content)) {
      QV_LOG("fs: upload write error: {}", err.message());
      return SendUploadReply(upload->req_id, upload->path, false, false, err.message());
    }
    SendUploadReply(upload->req_id, upload->path, true, false, "");
  }

  void StartUpload(std::string_view payload) {
    Fields f(payload);
    const std::string req_id = f.Str("reqId");
    const std::string path = f.Str("path");
    const int64_t size = f.Int("size");
    const std::string mode = f.Str("mode");
    if (f.Err()) return SendUploadReply("", "", false, false, f.Err().message());
    const auto m = ModeOf(mode);
    auto target = session::ResolveUploadPath(path, m);
    if (target.err) return SendUploadReply(req_id, path, false, false, target.err.message());
    if (target.exists && m == session::UploadMode::kAsk) return SendUploadReply(req_id, path, false, true, "");
    if (size > static_cast<int64_t>(kMaxUploadBytes)) {
      FileUploads().Take(h_.ClientID());
      return SendUploadReply(req_id, target.path, false, false, "too large");
    }
    current_req_ = req_id;
    current_path_ = target.path;
    FileUploads().Open(h_.ClientID(), &h_, FileUpload{req_id, target.path, mode, size, {}});
  }

  void HandleDelete(std::string_view payload) {
    Fields f(payload);
    const std::string req_id = f.Str("reqId");
    const std::string path = f.Str("path");
    const bool recursive = f.Bool("recursive");
    const bool dry_run = f.Bool("dryRun");
    session::DeleteResult r;
    if (f.Err()) {
      r.err = f.Err();
    } else {
      r = session::Delete(path, recursive, dry_run);
    }
    const std::string message = r.err ? r.err.message() : "";
    base::Json reply{{"reqId", req_id},          {"path", path},
                     {"dryRun", dry_run},        {"ok", message.empty()},
                     {"count", r.stats.Count},   {"totalBytes", r.stats.TotalBytes}};
    if (!message.empty()) reply["error"] = message;
    h_.SendControl(ctl::kFileDelete, 0, base::Marshal(reply));
  }

  ControlHandler& h_;
  // The upload this client has open, for the reply when the table drops it.
  std::string current_req_;
  std::string current_path_;
};

}  // namespace

std::unique_ptr<ControlOps> NewFileOps(ControlHandler& handler) { return std::make_unique<FileOps>(handler); }

}  // namespace datachannel
