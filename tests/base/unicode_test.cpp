/*
 * Checks the UTF-8 helpers in base. TrimUnicodeSpace strips Unicode white space only at both ends
 * of a string, and keeps zero-width characters and broken sequences. DecodeUTF8 turns each invalid
 * byte into U+FFFD, and EncodeUTF8 writes code points back as UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace {

TEST(Unicode, TrimRemovesEveryUnicodeSpace) {
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000",
                          "\u2005", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* sp : spaces) {
    // Each space sits at both ends, doubled at the end, and once between a and b; only the outer
    // ones go.
    std::string s = std::string(sp) + "a" + sp + "b" + sp + sp;
    EXPECT_EQ(base::TrimUnicodeSpace(s), std::string("a") + sp + "b") << base::Quote(sp);
  }
  // Not white space: the zero-width space and joiner, and broken sequences.
  const char* kept[] = {"\u200B", "\u200D", "\xC2", "\xE2\x80", "\xC0\xA0"};
  for (const char* k : kept) EXPECT_EQ(base::TrimUnicodeSpace(std::string(k) + "x" + k), std::string(k) + "x" + k);
  EXPECT_EQ(base::TrimUnicodeSpace(" \u00A0\u3000 "), "");
}

TEST(Unicode, DecodeTurnsInvalidBytesIntoReplacement) {
  EXPECT_EQ(base::DecodeUTF8("a\u00e9\u20ac\U0001F600"), U"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(base::DecodeUTF8("a\xffz"), U"a\uFFFDz");
  EXPECT_EQ(base::DecodeUTF8("\xE2\x82"), U"\uFFFD\uFFFD");       // cut short
  EXPECT_EQ(base::DecodeUTF8("\xC0\xAF"), U"\uFFFD\uFFFD");       // overlong
  EXPECT_EQ(base::DecodeUTF8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(base::EncodeUTF8(U"a\u00e9\U0001F600"), "a\u00e9\U0001F600");
  EXPECT_EQ(base::EncodeUTF8(base::DecodeUTF8("x\xff")), "x\uFFFD");
}

}  // namespace
