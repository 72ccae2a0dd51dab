/*
 * Builds a text dump of every thread of the process. DumpAllThreads lists /proc/self/task, reads
 * each thread's name, state and wait channel, and takes its stack: its own directly with
 * backtrace, others by sending a signal to that one thread with tgkill, whose handler fills the
 * global Capture slot and posts a semaphore the dumper waits on for half a second. g_dump_mu keeps
 * dumps one at a time since there is one slot. Frames go through backtrace_symbols and demangling,
 * and frames of the executable itself are named from its ELF symbol table, read once.
 */
#include "localui/threaddump.h"

#include <cxxabi.h>
#include <elf.h>
#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <ucontext.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include <fmt/format.h>

namespace localui {
namespace {

// Deeper stacks keep only their innermost 128 frames.
constexpr int kMaxFrames = 128;

// One capture at a time; the signal handler writes only into this slot.
struct Capture {
  // Also holds the dumping thread's own stack.
  void* frames[kMaxFrames];
  std::atomic<int> depth{0};
  std::atomic<pid_t> target{0};  // the thread asked; others ignore the signal
  std::atomic<void*> interrupted{nullptr};  // where the thread was when the signal came
  // Posted by the handler and waited on by the dumper; sem_post is async-signal-safe.
  sem_t done;
};
Capture g_capture;
std::mutex g_dump_mu;
// Set once by InstallOnce.
int g_signal = 0;

// Returns null on other architectures, so the frame search in DumpAllThreads falls back to
// skipping two frames.
void* InterruptedPC(void* uc) {
  auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(ctx->uc_mcontext.pc);
#else
  (void)ctx;
  return nullptr;
#endif
}

void OnDumpSignal(int, siginfo_t*, void* uc) {
  // backtrace and syscall may change errno, which the interrupted thread must find as it left it.
  int saved = errno;
  // A thread that answers after its turn has passed leaves the slot alone.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == g_capture.target.load(std::memory_order_acquire)) {
    g_capture.interrupted.store(InterruptedPC(uc), std::memory_order_relaxed);
    // The release store of depth follows the frames, which the dumper reads after its acquire
    // load.
    g_capture.depth.store(backtrace(g_capture.frames, kMaxFrames), std::memory_order_release);
    sem_post(&g_capture.done);
  }
  errno = saved;
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not inside a handler
    sem_init(&g_capture.done, 0, 0);
    g_signal = SIGRTMIN + 7;
    struct sigaction sa {};
    sa.sa_sigaction = OnDumpSignal;
    // SA_RESTART makes system calls interrupted in the target thread resume instead of failing
    // with EINTR.
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(g_signal, &sa, nullptr);
  });
}

// Function symbols of our own executable from its ELF symbol table, so
// frames of non-exported functions get names too.
struct FuncSym {
  uint64_t addr;
  uint64_t size;
  std::string name;
};

// Parsed once; on any format or bounds failure the list stays empty and frames keep their raw
// offsets. Sorted by address for upper_bound.
const std::vector<FuncSym>& OwnSymbols() {
  static std::vector<FuncSym> syms;
  static std::once_flag once;
  std::call_once(once, [] {
    auto file = base::ReadFile("/proc/self/exe");
    if (!file || file->size() < sizeof(Elf64_Ehdr)) return;
    const std::string& f = *file;
    // Written as len <= size-off so off+len cannot overflow.
    auto in = [&](uint64_t off, uint64_t len) { return off <= f.size() && len <= f.size() - off; };
    Elf64_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    // Only 64-bit ELF with matching section header size is read.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || !in(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) {
      return;
    }
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), f.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
    for (const auto& s : sh) {
      // SHT_SYMTAB is the full table, non-exported functions included; sh_link names its string
      // table.
      if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) continue;
      const auto& strtab = sh[s.sh_link];
      if (!in(s.sh_offset, s.sh_size) || !in(strtab.sh_offset, strtab.sh_size)) continue;
      for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, f.data() + s.sh_offset + off, sizeof sym);
        // Skips non-functions, undefined symbols (value 0) and names outside the string table.
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strtab.sh_size) continue;
        const char* name = f.data() + strtab.sh_offset + sym.st_name;
        // strnlen stops at the table end, so an unterminated name cannot run past it.
        size_t max = strtab.sh_size - sym.st_name;
        syms.push_back({sym.st_value, sym.st_size, std::string(name, strnlen(name, max))});
      }
    }
    std::sort(syms.begin(), syms.end(), [](const FuncSym& a, const FuncSym& b) { return a.addr < b.addr; });
  });
  return syms;
}

std::string DemangleName(const std::string& mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // Non-mangled names come back unchanged.
  if (status != 0 || !name) return mangled;
  std::string out(name);
  std::free(name);
  return out;
}

// "exe(+0x56a9) [0x...]" -> "exe(function+0x12) [0x...]" when the symbol
// table knows the function.
std::string NameOwnFrame(const std::string& line, const std::string& exe) {
  // "(+" means backtrace_symbols found no name, only an offset into the module.
  size_t open = line.find("(+");
  if (exe.empty() || open == std::string::npos) return line;
  const std::string module = line.substr(0, open);
  if (module != exe) {
    char real[4096];
    // The module may be spelled differently from the readlink path, so both are compared after
    // realpath.
    if (!realpath(module.c_str(), real) || exe != real) return line;
  }
  size_t start = open + 2, end = line.find(')', start);
  if (end == std::string::npos) return line;
  uint64_t off = std::strtoull(line.c_str() + start, nullptr, 16);
  const auto& syms = OwnSymbols();
  // upper_bound finds the first symbol above off; the one before it is the candidate.
  auto it = std::upper_bound(syms.begin(), syms.end(), off, [](uint64_t v, const FuncSym& s) { return v < s.addr; });
  if (it == syms.begin()) return line;
  --it;
  // A size of 0 counts as 1, so such a symbol matches only its own address. Example: symbol at
  // 0x5600, size 0x200, offset 0x56a9 gives "name+0xa9".
  if (off >= it->addr + std::max<uint64_t>(it->size, 1)) return line;
  return fmt::format("{}({}+{:#x}){}", module, DemangleName(it->name), off - it->addr, line.substr(end + 1));
}

std::string Demangle(const std::string& line) {
  // backtrace_symbols: "module(mangled+0x12) [0xaddr]"
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  // plus right after '(' means no name, left for NameOwnFrame.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !name) return line;
  std::string out = line.substr(0, open + 1) + name + line.substr(plus);
  std::free(name);
  return out;
}

std::string ReadTrimmed(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? std::string(base::TrimSpace(*r)) : std::string("?");
}

std::string StateOf(const std::string& stat) {
  // "<tid> (<comm>) <state> ..."; comm may hold spaces and parentheses.
  auto close = stat.rfind(')');
  // Example: "12 (a) b) S 1" ends comm at the last ')', and the state "S" is two characters after
  // it.
  if (close == std::string::npos || close + 2 >= stat.size()) return "?";
  return stat.substr(close + 2, 1);
}

}  // namespace

std::string DumpAllThreads() {
  // Serialises dumps: the one Capture slot and semaphore serve a single dump at a time.
  std::lock_guard<std::mutex> lock(g_dump_mu);
  InstallOnce();
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const pid_t pid = getpid();
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..".
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  char exe_buf[4096];
  // readlink does not terminate the buffer; the returned length bounds the string.
  ssize_t exe_len = readlink("/proc/self/exe", exe_buf, sizeof exe_buf - 1);
  const std::string exe = exe_len > 0 ? std::string(exe_buf, static_cast<size_t>(exe_len)) : "";
  std::string out = fmt::format("process {}: {} threads\n", pid, tids.size());
  for (pid_t tid : tids) {
    const std::string task = fmt::format("/proc/self/task/{}", tid);
    out += fmt::format("\nthread {} \"{}\"{} state={} wchan={}\n", tid, base::SafeText(ReadTrimmed(task + "/comm")),
                       tid == self ? " (this dump)" : "", StateOf(ReadTrimmed(task + "/stat")),
                       ReadTrimmed(task + "/wchan"));
    int depth = 0;
    if (tid == self) {
      depth = backtrace(g_capture.frames, kMaxFrames);
    } else {
      // Drains posts from handlers that answered after an earlier timeout, so they do not count
      // for this thread.
      while (sem_trywait(&g_capture.done) == 0) {
      }
      g_capture.depth.store(0, std::memory_order_relaxed);
      // Published after depth is reset; a handler acts only once target equals its own thread id.
      g_capture.target.store(tid, std::memory_order_release);
      // Failure means the thread exited after the task directory was listed.
      if (syscall(SYS_tgkill, pid, tid, g_signal) != 0) {
        g_capture.target.store(0, std::memory_order_release);
        out += "  (thread has ended)\n";
        continue;
      }
      timespec until{};
      // sem_timedwait takes an absolute CLOCK_REALTIME deadline; 500 ms are added with a carry
      // into seconds.
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 500 * 1000 * 1000;
      if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
      }
      int rc;
      // Retries only on EINTR; a timeout ends the wait.
      while ((rc = sem_timedwait(&g_capture.done, &until)) != 0 && errno == EINTR) {
      }
      // Cleared either way, so a handler answering late leaves the slot alone.
      g_capture.target.store(0, std::memory_order_release);
      if (rc != 0) {
        out += "  (no stack: the thread blocks the dump signal or did not answer in time)\n";
        continue;
      }
      depth = g_capture.depth.load(std::memory_order_acquire);
    }
    // If backtrace_symbols returns null, raw addresses are printed instead.
    char** symbols = backtrace_symbols(g_capture.frames, depth);
    // Start at the frame the signal interrupted (the handler's own frames and
    // the signal trampoline come first).
    int first = 0;
    if (tid != self) {
      // Skips the handler and trampoline frames: the interrupted PC when found among the first
      // eight frames, otherwise two frames.
      first = depth > 2 ? 2 : 0;
      void* pc = g_capture.interrupted.load(std::memory_order_relaxed);
      for (int i = 0; i < depth && i < 8; ++i) {
        if (pc && g_capture.frames[i] == pc) {
          first = i;
          break;
        }
      }
    }
    for (int i = first; i < depth; ++i) {
      // Numbering restarts at 0 from the first frame shown.
      out += fmt::format("  #{:<2} {}\n", i - first,
                         symbols ? NameOwnFrame(Demangle(symbols[i]), exe) : fmt::format("{}", g_capture.frames[i]));
    }
    std::free(symbols);
  }
  return out;
}

}  // namespace localui
