/*
 * Implements the speech synthesiser on an ONNX Runtime loaded at run time: voice files, the
 * phoneme tokenizer, provider choice and the Synth class. Each request calls ReadyRuntime, which
 * on first use has EnsureInit run InitORT on a named thread. Generate then phonemizes the text,
 * and GenerateIPA tokenizes it, takes a style row from the cached voice, wraps ids, style and
 * speed as tensors and runs the session under mu_. InitORT tries the providers of PreferenceOrder
 * and, when the session cannot be created on a provider other than "cpu", retries with options
 * that append none. Close resets the session under the same mutex.
 */
#include "tts/synth.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/thread.h"
#include "tts/phonemes.h"

namespace tts {
namespace {

using namespace tts::ort;

// Guards g_ort_lib, which SetORTLib writes and OrtLibPath reads.
std::mutex g_lib_mu;
std::string g_ort_lib;  // SetORTLib
// Counts successful session creations across all Synth objects.
std::atomic<int> g_sessions_created{0};

// With the two boundary zeros, ids hold at most 510 entries, and StyleForLen gets at most 508,
// within the 510 voice rows.
constexpr size_t kMaxPhonemes = 508;
// The order must match the inputs array in GenerateIPA.
constexpr const char* kInputNames[] = {"input_ids", "style", "speed"};
constexpr const char* kOutputNames[] = {"waveform"};
constexpr const char* kSetupThreadName = "speech-setup";

// The text of an errno value as the system's messages read ("no such file
// or directory").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // Only the first letter is lowered: "No such file" becomes "no such file".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string OrtLibPath() {
  const char* env = std::getenv("TTS_ORT_LIB");
  // The environment variable, when set and non-empty, wins over SetORTLib.
  if (env && *env) return env;
  std::lock_guard lock(g_lib_mu);
  return g_ort_lib;
}

base::Error AppendProvider(const Runtime& rt, OrtSessionOptions* opts, const Provider& provider) {
  // Nothing is appended for the CPU provider.
  if (provider == "cpu") return {};
  if (provider == "cuda") {
    CudaOptions cuda;
    if (auto err = rt.Check(rt.Fn<CreateCUDAProviderOptionsFn>(kCreateCUDAProviderOptions)(cuda.Out(&rt)))) return err;
    return rt.Check(
        rt.Fn<AppendCudaV2Fn>(kSessionOptionsAppendExecutionProvider_CUDA_V2)(opts, cuda.get()));
  }
  auto append = rt.Fn<AppendProviderFn>(kSessionOptionsAppendExecutionProvider);
  if (provider == "coreml") {
    const char* keys[] = {"flags"};
    const char* values[] = {"0"};
    return rt.Check(append(opts, "CoreML", keys, values, 1));
  }
  if (provider == "directml") {
    const char* keys[] = {"device_id"};
    const char* values[] = {"0"};
    return rt.Check(append(opts, "DML", keys, values, 1));
  }
  // An unknown name fails here, and BuildSessionOptions then moves on to the next provider.
  return base::Errorf("unknown provider: {}", provider);
}

struct BuiltOptions {
  SessionOptions opts;
  Provider provider;
};

// Options with the first provider of the preference order that can be
// appended. The list ends with "cpu", which needs nothing appended.
base::Result<BuiltOptions> BuildSessionOptions(const Runtime& rt) {
  base::Error last;
  for (const auto& provider : PreferenceOrder()) {
    SessionOptions opts;
    // Failing to create options at all ends the search with no fallback.
    if (auto err = rt.Check(rt.Fn<CreateSessionOptionsFn>(kCreateSessionOptions)(opts.Out(&rt)))) {
      return err.Wrap("session options");
    }
    if (auto err = AppendProvider(rt, opts.get(), provider)) {
      last = err.Wrap(provider);
      continue;  // opts is released here
    }
    return BuiltOptions{std::move(opts), provider};
  }
  // Not reached while PreferenceOrder ends with "cpu", for which AppendProvider returns no error.
  return last;
}

base::Error CreateSession(const Runtime& rt, const std::string& model, const SessionOptions& opts, Session* out) {
  auto err = rt.Check(rt.Fn<CreateSessionFn>(kCreateSession)(rt.env(), model.c_str(), opts.get(), out->Out(&rt)));
  if (!err) g_sessions_created.fetch_add(1);
  return err;
}

// Runs fn on a thread named for speech and waits for it: the runtime's pool
// threads take the name of the thread that creates the session.
template <typename F>
base::Error OnSpeechThread(F&& fn) {
  base::Error err;
  // err is captured by reference, so Join must finish before it is returned.
  base::Thread(kSetupThreadName, [&] { err = fn(); }).Join();
  return err;
}

}  // namespace

std::vector<float> VoiceTensor::StyleForLen(size_t n) const {
  // The row is clamped: n = 600 uses row 509, starting at value 509 × 256 = 130,304.
  size_t row = std::min(n, kVoiceRows - 1);
  auto first = values.begin() + static_cast<std::ptrdiff_t>(row * kStyleDim);
  return std::vector<float>(first, first + kStyleDim);
}

base::Result<VoiceTensor> LoadVoice(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, ErrnoText(errno));
  // Closes fd on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("stat {}: {}", path, ErrnoText(errno));
  // The size is checked before reading, so a file of any other length fails early.
  if (static_cast<uint64_t>(st.st_size) != kVoiceFileSize) {
    return base::Errorf("voice file {}: expected {} bytes, got {}", path, kVoiceFileSize, st.st_size);
  }
  std::string raw(kVoiceFileSize, '\0');
  size_t got = 0;
  // Short reads continue and EINTR retries; end of file before 522,240 bytes means the file shrank
  // after fstat.
  while (got < raw.size()) {
    ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read {}: {}", path, ErrnoText(errno));
    if (n == 0) return base::Errorf("read {}: unexpected EOF", path);
    got += static_cast<size_t>(n);
  }
  VoiceTensor v;
  v.values.resize(kVoiceRows * kStyleDim);
  for (size_t i = 0; i < v.values.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + i * 4);
    // Bytes are assembled little-endian whatever the host order, then copied bit for bit: 00 00 80
    // 3F gives 0x3F800000, which is 1.0f.
    uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    std::memcpy(&v.values[i], &bits, 4);
  }
  return v;
}

const std::map<char32_t, int64_t>& Vocab() {
  // Code points not in the map are dropped by Tokenize.
  static const std::map<char32_t, int64_t> vocab = {
      {0x0024, 0},   {0x003B, 1},   {0x003A, 2},   {0x002C, 3},   {0x002E, 4},   {0x0021, 5},
      {0x003F, 6},   {0x2014, 9},   {0x2026, 10},  {0x0022, 11},  {0x0028, 12},  {0x0029, 13},
      {0x201C, 14},  {0x201D, 15},  {0x0020, 16},  {0x0303, 17},  {0x02A3, 18},  {0x02A5, 19},
      {0x02A6, 20},  {0x02A8, 21},  {0x1D5D, 22},  {0xAB67, 23},  {0x0041, 24},  {0x0049, 25},
      {0x004F, 31},  {0x0051, 33},  {0x0053, 35},  {0x0054, 36},  {0x0057, 39},  {0x0059, 41},
      {0x1D4A, 42},  {0x0061, 43},  {0x0062, 44},  {0x0063, 45},  {0x0064, 46},  {0x0065, 47},
      {0x0066, 48},  {0x0068, 50},  {0x0069, 51},  {0x006A, 52},  {0x006B, 53},  {0x006C, 54},
      {0x006D, 55},  {0x006E, 56},  {0x006F, 57},  {0x0070, 58},  {0x0071, 59},  {0x0072, 60},
      {0x0073, 61},  {0x0074, 62},  {0x0075, 63},  {0x0076, 64},  {0x0077, 65},  {0x0078, 66},
      {0x0079, 67},  {0x007A, 68},  {0x0251, 69},  {0x0250, 70},  {0x0252, 71},  {0x00E6, 72},
      {0x03B2, 75},  {0x0254, 76},  {0x0255, 77},  {0x00E7, 78},  {0x0256, 80},  {0x00F0, 81},
      {0x02A4, 82},  {0x0259, 83},  {0x025A, 85},  {0x025B, 86},  {0x025C, 87},  {0x025F, 90},
      {0x0261, 92},  {0x0265, 99},  {0x0268, 101}, {0x026A, 102}, {0x029D, 103}, {0x026F, 110},
      {0x0270, 111}, {0x014B, 112}, {0x0273, 113}, {0x0272, 114}, {0x0274, 115}, {0x00F8, 116},
      {0x0278, 118}, {0x03B8, 119}, {0x0153, 120}, {0x0279, 123}, {0x027E, 125}, {0x027B, 126},
      {0x0281, 128}, {0x027D, 129}, {0x0282, 130}, {0x0283, 131}, {0x0288, 132}, {0x02A7, 133},
      {0x028A, 135}, {0x028B, 136}, {0x028C, 138}, {0x0263, 139}, {0x0264, 140}, {0x03C7, 142},
      {0x028E, 143}, {0x0292, 147}, {0x0294, 148}, {0x02C8, 156}, {0x02CC, 157}, {0x02D0, 158},
      {0x02B0, 162}, {0x02B2, 164}, {0x2193, 169}, {0x2192, 171}, {0x2197, 172}, {0x2198, 173},
      {0x1D7B, 177},
  };
  return vocab;
}

std::vector<int64_t> Tokenize(std::string_view ipa) {
  const auto& vocab = Vocab();
  std::vector<int64_t> ids{0};
  size_t i = 0;
  // n counts decoded code points, not tokens, so unknown characters also use up the 508.
  for (size_t n = 0; n < kMaxPhonemes && i < ipa.size(); ++n) {
    uint32_t cp = 0;
    size_t len = base::DecodeRune(ipa, i, &cp);
    if (len == 0) {  // a byte that is not UTF-8 counts as one unknown character
      // U+FFFD has no entry, so such a byte is dropped while still counted.
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    auto it = vocab.find(static_cast<char32_t>(cp));
    if (it != vocab.end()) ids.push_back(it->second);
  }
  // Input with no known character yields [0, 0], which GenerateIPA rejects.
  ids.push_back(0);
  return ids;
}

void SetORTLib(const std::string& path) {
  std::lock_guard lock(g_lib_mu);
  g_ort_lib = path;
}

std::vector<Provider> PreferenceOrder() {
  const char* env = std::getenv("TTS_PROVIDER");
  // Lower-cased but not trimmed: TTS_PROVIDER=CoreML gives {"coreml", "cpu"}.
  if (env && *env) return {base::ToLower(env), "cpu"};
  return {"cuda", "cpu"};
}

bool ValidVoiceName(std::string_view name) {
  // Letters, digits, "_", "." and "-" only, and no "..", so a name holds neither a path separator
  // nor a parent-directory step; ".hidden" and "a.b" pass, "a..b" does not.
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

int SessionsCreatedForTest() { return g_sessions_created.load(); }

Synth::Synth(const std::string& cache_dir)
    : model_path_(base::JoinPath(cache_dir, "model.onnx")), voices_dir_(base::JoinPath(cache_dir, "voices")) {}

Synth::~Synth() { Close(); }

std::unique_ptr<Synth> NewSynth(const std::string& cache_dir) { return std::make_unique<Synth>(cache_dir); }

Provider Synth::provider() const {
  std::lock_guard lock(mu_);
  return provider_;
}

void Synth::Close() {
  // Under mu_, so a request inferring right now finishes before its session goes.
  std::lock_guard lock(mu_);
  session_.Reset();
  session_opts_.Reset();
  // init_done_ stays set, so no new set-up follows; ReadyRuntime answers from closed_.
  closed_ = true;
}

base::Error Synth::EnsureInit() {
  // Concurrent first requests wait here while one of them sets up.
  std::lock_guard lock(init_mu_);
  if (init_done_) return init_err_;
  base::Error err = OnSpeechThread([this] { return InitORT(); });
  // A model that has not arrived yet may arrive later (the start-up download):
  // that outcome is not kept, every other one is.
  if (err.Is("model-missing")) return err;
  // Success and every other failure are kept: later calls return the same error without retrying.
  init_done_ = true;
  init_err_ = err;
  return err;
}

base::Error Synth::InitORT() {
  auto rt = ort::Runtime::Get(OrtLibPath());
  if (!rt) return rt.error().Wrap("onnxruntime init");
  Runtime& r = **rt;

  struct stat st {};
  // Checked before any options are built; the "model-missing" tag makes EnsureInit retry on the
  // next request.
  if (::stat(model_path_.c_str(), &st) != 0) {
    return base::Error(
        fmt::format("kokoro model missing at {}: stat {}: {}", model_path_, model_path_, ErrnoText(errno)),
        "model-missing");
  }

  auto built = BuildSessionOptions(r);
  if (!built) return built.error().Wrap("session options");
  Session session;
  base::Error first = CreateSession(r, model_path_, built->opts, &session);
  if (!first) {
    // Under mu_, because provider() and ReadyRuntime read these fields.
    std::lock_guard lock(mu_);
    rt_ = &r;
    session_ = std::move(session);
    session_opts_ = std::move(built->opts);
    provider_ = built->provider;
    return {};
  }
  // The failed provider's options are released before the CPU retry.
  built->opts.Reset();
  if (built->provider == "cpu") return first.Wrap(fmt::format("onnxruntime session ({})", built->provider));

  // Options with no provider appended, so the retry runs on the CPU.
  SessionOptions fresh;
  if (auto err = r.Check(r.Fn<CreateSessionOptionsFn>(kCreateSessionOptions)(fresh.Out(&r)))) {
    // If the retry also fails, its own error is dropped and the first one is returned, as in
    // "onnxruntime session (cuda): ...".
    return first.Wrap(fmt::format("onnxruntime session ({})", built->provider));
  }
  if (CreateSession(r, model_path_, fresh, &session)) {
    return first.Wrap(fmt::format("onnxruntime session ({})", built->provider));
  }
  std::lock_guard lock(mu_);
  rt_ = &r;
  session_ = std::move(session);
  session_opts_ = std::move(fresh);
  provider_ = "cpu";
  return {};
}

base::Result<std::shared_ptr<const VoiceTensor>> Synth::LoadNamedVoice(const std::string& name) {
  // Checked before the lock; only successful loads are cached, so a missing file is read again on
  // the next request. voices_mu_ is held across the read, so two requests for one voice read its
  // file once.
  if (!ValidVoiceName(name)) return base::Error("invalid voice name");
  std::lock_guard lock(voices_mu_);
  auto it = voices_.find(name);
  if (it != voices_.end()) return it->second;
  auto v = LoadVoice(base::JoinPath(voices_dir_, name + ".bin"));
  if (!v) return v.error();
  auto shared = std::make_shared<const VoiceTensor>(std::move(v).value());
  voices_.emplace(name, shared);
  return shared;
}

base::Result<std::vector<float>> Synth::Generate(const base::Context& ctx, std::string_view text, std::string voice,
                                                 float speed) {
  if (voice.empty()) voice = "bm_lewis";
  if (speed == 0) speed = 1.0f;
  // Set-up runs before phonemizing, so a missing model fails without running the phonemiser.
  auto rt = ReadyRuntime();
  if (!rt) return rt.error();

  // A name of two or more characters starting with "b" selects British English: "bm_lewis" gives
  // "en-gb", "af_x" gives "en-us".
  const char* lang = voice.size() >= 2 && voice[0] == 'b' ? "en-gb" : "en-us";
  auto ipa = Phonemize(ctx, text, lang);
  if (!ipa) return ipa.error();
  return GenerateIPA(*rt, text, *ipa, voice, speed);
}

base::Result<std::vector<float>> Synth::GenerateFromPhonemes(std::string_view ipa, std::string voice, float speed) {
  if (voice.empty()) voice = "bm_lewis";
  if (speed == 0) speed = 1.0f;
  auto rt = ReadyRuntime();
  if (!rt) return rt.error();
  // The phoneme string also stands in as the text in the empty-tokenization error.
  return GenerateIPA(*rt, ipa, ipa, voice, speed);
}

base::Result<ort::Runtime*> Synth::ReadyRuntime() {
  if (auto err = EnsureInit()) return err;
  std::lock_guard lock(mu_);
  if (closed_) return base::Error("synthesiser closed");
  return rt_;
}

base::Result<std::vector<float>> Synth::GenerateIPA(ort::Runtime* rt, std::string_view text, std::string_view ipa,
                                                    const std::string& voice, float speed) {
  std::vector<int64_t> ids = Tokenize(ipa);
  // Two ids are just the boundary zeros: no known phoneme.
  if (ids.size() <= 2) return base::Errorf("empty tokenization (text={})", base::Quote(text));

  auto style_table = LoadNamedVoice(voice);
  if (!style_table) return style_table.error();
  // The row follows the phoneme-token count: ten tokens between the zeros use row 10.
  std::vector<float> style = (*style_table)->StyleForLen(ids.size() - 2);

  // The tensors wrap these buffers, which outlive the run.
  int64_t ids_shape[] = {1, static_cast<int64_t>(ids.size())};
  int64_t style_shape[] = {1, static_cast<int64_t>(kStyleDim)};
  int64_t speed_shape[] = {1};
  auto create = rt->Fn<CreateTensorWithDataAsOrtValueFn>(kCreateTensorWithDataAsOrtValue);
  Value ids_value, style_value, speed_value;
  if (auto err = rt->Check(create(rt->cpu_memory(), ids.data(), ids.size() * sizeof(int64_t), ids_shape, 2,
                                  kElementInt64, ids_value.Out(rt)))) {
    return err;
  }
  if (auto err = rt->Check(create(rt->cpu_memory(), style.data(), style.size() * sizeof(float), style_shape, 2,
                                  kElementFloat, style_value.Out(rt)))) {
    return err;
  }
  // The speed tensor wraps the speed parameter itself, which lives until return.
  if (auto err = rt->Check(
          create(rt->cpu_memory(), &speed, sizeof(float), speed_shape, 1, kElementFloat, speed_value.Out(rt)))) {
    return err;
  }
  const OrtValue* inputs[] = {ids_value.get(), style_value.get(), speed_value.get()};

  Value output;
  {
    std::lock_guard lock(mu_);
    // Close may have reset the session since ReadyRuntime checked closed_, so it is checked again
    // under the lock.
    if (!session_) return base::Error("synthesiser closed");
    OrtValue* out = nullptr;
    base::Error err =
        rt->Check(rt->Fn<RunFn>(kRun)(session_.get(), nullptr, kInputNames, inputs, 3, kOutputNames, 1, &out));
    *output.Out(rt) = out;
    if (err) return err.Wrap("onnx run");
  }

  TypeInfo info;
  if (auto err = rt->Check(rt->Fn<GetTensorTypeAndShapeFn>(kGetTensorTypeAndShape)(output.get(), info.Out(rt)))) {
    return err;
  }
  int type = 0;
  size_t count = 0;
  if (auto err = rt->Check(rt->Fn<GetTensorElementTypeFn>(kGetTensorElementType)(info.get(), &type))) return err;
  // The element type and count are checked before the buffer is read as floats.
  if (type != kElementFloat) return base::Error("onnx output is not float32");
  if (auto err = rt->Check(rt->Fn<GetTensorShapeElementCountFn>(kGetTensorShapeElementCount)(info.get(), &count))) {
    return err;
  }
  void* data = nullptr;
  if (auto err = rt->Check(rt->Fn<GetTensorMutableDataFn>(kGetTensorMutableData)(output.get(), &data))) return err;
  const float* samples = static_cast<const float*>(data);
  // The samples are copied out while output is still alive.
  return std::vector<float>(samples, samples + count);
}

}  // namespace tts
