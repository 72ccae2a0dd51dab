/*
 * Gives new sessions display names from a fixed table of surnames and cleans names that clients
 * send. RandomName draws table indexes through RandomBelow, which turns four secure random bytes
 * into an unbiased index by rejecting the top few values. IsTableName checks membership in the
 * same table. CleanSessionName drops control characters, trims spaces and cuts to
 * kMaxSessionNameBytes without splitting a UTF-8 character. The only state they share is the
 * read-only table.
 */
#include "session/names.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace session {
namespace {

const char* const kNames[] = {
    "Abbott", "Acosta", "Adler", "Ahern", "Alcott", "Alden", "Ames", "Archer", "Arden", "Ashby", "Atwood",
    "Avery", "Bacon", "Bailey", "Baird", "Baker", "Baldwin", "Banks", "Barlow", "Barnes", "Barton", "Baxter",
    "Beck", "Bell", "Benson", "Berg", "Bishop", "Blake", "Bolton", "Booth", "Bowen", "Boyd", "Bradley",
    "Brand", "Brandt", "Briggs", "Brooks", "Bryant", "Buckley", "Burke", "Burns", "Burton", "Byrd", "Cahill",
    "Caldwell", "Camden", "Carver", "Casey", "Chandler", "Chase", "Clark", "Clayton", "Cobb", "Coleman",
    "Collins", "Conley", "Conrad", "Cooper", "Corbin", "Crane", "Crosby", "Cruz", "Curtis", "Dalton", "Daly",
    "Dawson", "Dean", "Decker", "Delaney", "Dixon", "Doyle", "Drake", "Dunn", "Duval", "Eaton", "Ellis",
    "Emerson", "Ennis", "Esposito", "Evans", "Farley", "Farrow", "Fenn", "Fielding", "Finch", "Fischer",
    "Fletcher", "Flynn", "Foley", "Forbes", "Foster", "Fowler", "Frost", "Fuller", "Gale", "Garner",
    "Garrett", "Gibbs", "Gilbert", "Glover", "Goodwin", "Gordon", "Graves", "Greer", "Griffin", "Hale",
    "Hall", "Hamlin", "Hardy", "Harlow", "Harper", "Hastings", "Hayes", "Hendricks", "Holt", "Hooper",
    "Howell", "Hudson", "Hughes", "Hunt", "Ingram", "Irwin", "Ivey", "Jacobs", "Jarvis", "Jensen", "Joyce",
    "Kane", "Keller", "Kemp", "Kendall", "Kerr", "Kimball", "Kirby", "Knox", "Lambert", "Lane", "Larkin",
    "Lawson", "Leach", "Lester", "Lindqvist", "Lowell", "Lucas", "Lyons", "Maddox", "Mahler", "Malone",
    "Mann", "Marsh", "Mason", "Maxwell", "Mercer", "Miles", "Monroe", "Moody", "Morgan", "Morrow", "Murphy",
    "Nash", "Neal", "Nolan", "Norris", "Novak", "Oakley", "Odell", "Oliver", "Ortega", "Osborne", "Owens",
    "Page", "Palmer", "Parker", "Parrish", "Paxton", "Pearce", "Perry", "Pierce", "Porter", "Pratt",
    "Preston", "Quinn", "Ramsey", "Randall", "Reed", "Reyes", "Rhodes", "Riley", "Roberts", "Rowe", "Russell",
    "Ryder", "Salazar", "Sanders", "Sawyer", "Schultz", "Sharp", "Shaw", "Shelton", "Sloan", "Snyder",
    "Spencer", "Stark", "Stone", "Sutton", "Tanner", "Tate", "Thorne", "Todd", "Tucker", "Turner",
    "Underwood", "Vance", "Vaughn", "Wade", "Walsh", "Ward", "Warren", "Watts", "Weaver", "Webb", "Wells",
    "West", "Wheeler", "Whitaker", "Wilder", "Winslow", "Wolfe", "Wood", "Wright", "Yates", "York", "Young",
    "Zeller", "Ng", "Ortiz", "Rios", "Sato", "Ito", "Weir", "Vogel", "Hahn", "Roth", "Lund", "Moss", "Pike",
    "Hart", "Lang", "Dahl", "Fenwick", "Quill", "Voss",
};
// Pins the count the header promises, so adding or removing a name stops the build until this
// number is updated.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 252);

// Uniform in 0..n-1 from the system's secure random source.
uint32_t RandomBelow(uint32_t n) {
  // limit is the largest multiple of n not above UINT32_MAX; values at or above it are redrawn so
  // every remainder is equally likely. For n = 252, UINT32_MAX % 252 = 3, so limit = 4294967292 =
  // 252 × 17043521, and only the four values 4294967292..4294967295 are rejected.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    std::string b = base::RandomBytes(4);
    // The bytes are combined big-endian; casting each char to uint8_t first keeps negative chars
    // from sign-extending over the higher bits.
    uint32_t v = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
                 uint32_t(uint8_t(b[3]));
    if (v < limit) return v % n;
  }
}

}  // namespace

std::string RandomName(const std::set<std::string>& used) {
  constexpr uint32_t n = sizeof(kNames) / sizeof(kNames[0]);
  // Ten draws keep the loop bounded even when every table name is already used.
  for (int i = 0; i < 10; ++i) {
    std::string name = kNames[RandomBelow(n)];
    if (!used.count(name)) return name;
  }
  // Name and number are drawn independently and the result is not checked against `used`, e.g.
  // "Quill-42".
  return std::string(kNames[RandomBelow(n)]) + "-" + std::to_string(RandomBelow(100));
}

// Exact, case-sensitive linear scan over all 252 entries.
bool IsTableName(const std::string& name) {
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

std::string CleanSessionName(std::string_view name) {
  std::string out;
  out.reserve(std::min(name.size(), kMaxSessionNameBytes + 4));
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // C0 controls, including tab and newline, and DEL are dropped byte by byte; being ASCII, they
    // never occur inside a multi-byte UTF-8 sequence.
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      unsigned char next = static_cast<unsigned char>(name[i + 1]);
      // Both bytes of a C1 control are skipped; C2 followed by any other byte, such as C2 A9, is
      // kept.
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  // Trimming comes after filtering, so spaces left exposed by removed controls are trimmed too.
  std::string_view trimmed = base::TrimSpace(out);
  std::string result(trimmed);
  if (result.size() > kMaxSessionNameBytes) {
    size_t cut = kMaxSessionNameBytes;
    // Back off to the start of the character the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xc0) == 0x80) --cut;
    result.resize(cut);
    // Trimmed again because the cut may leave a trailing space.
    result = std::string(base::TrimSpace(result));
  }
  return result;
}

}  // namespace session
