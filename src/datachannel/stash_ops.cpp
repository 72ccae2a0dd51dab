// Stash requests run on the client's control worker, except downloads, which
// run on the shared task pool so a large blob does not hold the worker.
// Uploads wait in the process-wide upload table (capped, freed when the
// channel closes) until their last piece.
#include "datachannel/stash_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <sstream>
#include <streambuf>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "datachannel/control_handler.h"
#include "datachannel/fields.h"
#include "datachannel/tasks.h"
#include "datachannel/uploads.h"

namespace datachannel {
namespace {

// Reads a string in place.
class ViewBuf : public std::streambuf {
 public:
  // The get area points straight at the string's bytes, so an istream reads the upload in place
  // without a copy; no put area is set. The string must outlive every read.
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// The last element of a client's file name; "" when there is none usable.
std::string MirrorName(const std::string& name) {
  // Example: "a/b/" loses its trailing slash and becomes "b". "/", "..", "." and names with an
  // embedded NUL give "", which callers treat as unusable; a NUL would cut the path short at
  // c_str().
  std::string_view n = name;
  while (!n.empty() && n.back() == '/') n.remove_suffix(1);
  if (auto slash = n.rfind('/'); slash != std::string_view::npos) n = n.substr(slash + 1);
  if (n.empty() || n == "." || n == ".." || n.find('\0') != std::string_view::npos) return "";
  return std::string(n);
}

// Returns the first failure. O_EXCL with O_NOFOLLOW makes the open fail when dst already exists or
// is a symlink, which is why Mirror unlinks the target first.
base::Error CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Errorf("open {}: {}", src, strerror(errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Errorf("open {}: {}", dst, strerror(e));
  }
  base::Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("read {}: {}", src, strerror(errno));
      break;
    }
    if (n == 0) break;
    // Loops over short writes. A write error breaks only this inner loop, and the check below then
    // ends the outer one.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = base::Errorf("write {}: {}", dst, strerror(errno));
        break;
      }
      off += w;
    }
    if (err) break;
  }
  ::close(in);
  // A close failure is reported only when nothing failed earlier, so the earliest error is the one
  // returned.
  if (::close(out) != 0 && !err) err = base::Errorf("close {}: {}", dst, strerror(errno));
  return err;
}

class StashOps : public ControlOps {
 public:
  explicit StashOps(ControlHandler& h) : h_(h) {}

  // With no stash manager every request is dropped without a reply, and so are unknown types.
  void Handle(const Request& req) override {
    if (!h_.StashMgr) return;
    switch (req.type) {
      case ctl::kStashList: return SendListing();
      case ctl::kStashUpload: return HandleUpload(req.payload, req.flags);
      case ctl::kStashDownload: return HandleDownload(req.payload);
      case ctl::kStashDelete: return HandleDelete(req.payload);
      default: return;
    }
  }

  // Drops every upload this handler opened, found by the handler's address, so half-sent uploads
  // do not keep room in the capped table.
  void Closed() override { StashUploads().FreeOwner(&h_); }

 private:
  void SendListing() {
    auto list = h_.StashMgr->IPCListJSON();
    if (!list.ok()) {
      QV_LOG("stash: list error: {}", list.error().message());
      return;
    }
    h_.SendControl(ctl::kStashList, 0, *list);
  }

  void ReplyUpload(const base::Json& j) { h_.SendControl(ctl::kStashUpload, 0, base::Marshal(j)); }

  void HandleUpload(std::string_view payload, uint8_t flags) {
    const std::string& client = h_.ClientID();
    // An upload is a start {name} (flags 0), pieces (flags 2, and 3 taken as
    // a piece too) and a last piece (flags 1).
    switch (flags) {
      // Bad or non-object JSON leaves the name empty. That is only rejected at the finish, after
      // all content has arrived. Opening sends no reply.
      case kFlagWhole: {
        std::string name;
        auto parsed = base::ParseJSON(payload);
        if (parsed && parsed->is_object()) name = base::GetString(*parsed, "name");
        StashUploads().Open(client, &h_, StashUpload{name, {}});
        return;
      }
      // A successful append sends nothing back; only errors are answered.
      case kFlagMiddle:
      case kFlagLast: {
        auto appended = StashUploads().Append(client, payload);
        if (!appended.ok()) {
          QV_LOG("stash: upload error: {}", appended.error().message());
          return ReplyUpload({{"error", appended.error().message()}});
        }
        return;
      }
      // The case labelled kFlagFirst is the one that completes and stores the upload.
      case kFlagFirst:
        return FinishUpload(payload);
      default:
        return;
    }
  }

  // Flags 1: the last piece.
  void FinishUpload(std::string_view payload) {
    const std::string& client = h_.ClientID();
    // The final piece is appended before Take. A false result means no upload was open for this
    // client, which ends the request silently.
    auto appended = StashUploads().Append(client, payload);
    if (!appended.ok()) {
      QV_LOG("stash: upload error: {}", appended.error().message());
      return ReplyUpload({{"error", appended.error().message()}});
    }
    if (!*appended) return;  // no upload open
    auto upload = StashUploads().Take(client);
    if (!upload) return;
    // The name is checked only after Take has removed the upload, so a bad name discards all of
    // its content.
    const std::string mirror_name = MirrorName(upload->name);
    if (mirror_name.empty()) {
      base::Error err = base::Errorf("invalid file name {}", base::Quote(upload->name));
      QV_LOG("stash: upload error: {}", err.message());
      return ReplyUpload({{"error", err.message()}});
    }
    // buf reads upload->content in place, so the upload must stay alive until Put returns.
    // Resetting it right after frees the buffer before the mirror copy and the listing.
    ViewBuf buf(upload->content);
    std::istream in(&buf);
    auto hash = h_.StashMgr->Put(upload->name, in, "client");
    upload.reset();
    if (!hash.ok()) {
      QV_LOG("stash: upload error: {}", hash.error().message());
      return ReplyUpload({{"error", hash.error().message()}});
    }
    // On success the client gets the mirror copy, then the hash reply, then a fresh listing, in
    // that order.
    Mirror(*hash, mirror_name);
    ReplyUpload({{"hash", *hash}});
    SendListing();
  }

  // A copy for agents in ~/.quorvane/stash/files/<12 hex>/<name>; failures
  // leave the upload done.
  void Mirror(const std::string& hash, const std::string& name) {
    // The directory is named after the first 12 characters of the hash. If it cannot be made, the
    // mirror is skipped silently.
    const std::string dir = base::JoinPath(StashFilesDir(), hash.substr(0, 12));
    if (base::MakeDirs(dir, 0755)) return;
    const std::string target = base::JoinPath(dir, name);
    ::unlink(target.c_str());
    const std::string blob = h_.StashMgr->BlobPath(hash);
    if (!blob.empty()) (void)CopyFile(blob, target);
  }

  // A probe answers with the name and size only and releases the reader. When the lookup fails, a
  // probe gets no reply at all.
  void HandleDownload(std::string_view payload) {
    Fields f(payload);
    const std::string hash = f.Str("hash");
    const bool probe = f.Bool("probe");
    auto stash = h_.StashMgr;
    auto blob = stash->DCGet(hash);
    if (!blob.ok()) {
      if (!probe) ReplyDownload(h_, base::Json{{"error", blob.error().message()}});
      return;
    }
    if (probe) {
      blob->reader.reset();
      return ReplyDownload(h_, base::Json{{"hash", hash}, {"name", blob->name}, {"probe", true}, {"size", blob->size}});
    }
    // self keeps the handler alive until the pool task ends. Submit waits for room, so a full pool
    // holds this worker until a slot frees.
    auto self = h_.shared_from_this();
    auto shared = std::make_shared<StashDCHandler::Blob>(std::move(*blob));
    TaskPool::Tasks().Submit([self, shared, hash] { SendBlob(*self, *shared, hash); });
  }

  static void ReplyDownload(ControlHandler& h, const base::Json& j) {
    h.SendControl(ctl::kStashDownload, 0, base::Marshal(j));
  }

  // On the task pool: [0x00][header length u32 LE][{hash,name,size}][blob].
  static void SendBlob(ControlHandler& h, StashDCHandler::Blob& blob, const std::string& hash) {
    if (blob.size > kMaxStashDownload) {
      blob.reader.reset();
      QV_LOG("stash: download {:.12}: {} bytes, too large", hash, blob.size);
      return ReplyDownload(h, base::Json{{"error", "too large"}});
    }
    const std::string header = base::Marshal(base::Json{{"hash", hash}, {"name", blob.name}, {"size", blob.size}});
    std::string out;
    // A negative size is clamped to zero for the reservation.
    out.reserve(5 + header.size() + static_cast<size_t>(std::max<int64_t>(blob.size, 0)));
    out.push_back('\0');
    const auto n = static_cast<uint32_t>(header.size());
    // The header length goes out as little-endian u32. Example: a 40-byte header gives bytes 28 00
    // 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += header;
    std::string buf(65536, '\0');
    // Reads 64 KiB at a time. The last read sets the fail and eof bits with a partial gcount; that
    // piece is still appended before the loop stops.
    while (*blob.reader) {
      blob.reader->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto got = static_cast<size_t>(blob.reader->gcount());
      if (got == 0) break;
      out.append(buf.data(), got);
      // Checked against the bytes actually read, not the reported size. The limit is
      // kMaxStashDownload plus the 5-byte prefix and the header.
      if (out.size() > static_cast<size_t>(kMaxStashDownload) + 5 + header.size()) {
        blob.reader.reset();
        return ReplyDownload(h, base::Json{{"error", "too large"}});
      }
    }
    // Only bad() counts as a failure, because eof and fail are the normal state at the end of the
    // blob.
    const bool failed = blob.reader->bad();
    blob.reader.reset();
    if (failed) {
      QV_LOG("stash: download read error: {}", "the blob could not be read");
      return ReplyDownload(h, base::Json{{"error", "read error"}});
    }
    h.SendControl(ctl::kStashDownload, 0, out);
  }

  // The listing is sent even when the delete fails, so the client still sees the current state.
  void HandleDelete(std::string_view payload) {
    Fields f(payload);
    const std::string hash = f.Str("hash");
    if (auto err = h_.StashMgr->Delete(hash)) QV_LOG("stash: delete error: {}", err.message());
    SendListing();
  }

  ControlHandler& h_;
};

}  // namespace

std::string StashFilesDir() { return base::JoinPath(base::HomeDir(), ".quorvane/stash/files"); }

std::unique_ptr<ControlOps> NewStashOps(ControlHandler& handler) { return std::make_unique<StashOps>(handler); }

}  // namespace datachannel
