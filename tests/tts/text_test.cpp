#include "tts/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tts {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

TEST(SpeechClean, Table) {
  const CleanCase cases[] = {
      // Abbreviations, in table order and case rules.
      {"e.g. this", "for example this"},
      {"E.G. this", "for example this"},
      {"i.e. that", "that is that"},
      {"mr. Smith", "mr. Smith"},
      {"Mr. Smith", "Mister Smith"},
      {"Mrs. Dr. Prof. St. Ms.", "Missus Doctor Professor Saint Miz"},
      {"A vs B", "A versus B"},
      {"A vs. B", "A versus B"},
      {"A VS B", "A versus B"},
      {"vsx", "vsx"},
      {"etc. and so", "etcetera and so"},
      {"cfg", "compareg"},
      {"n.b. P.S.", "note postscript"},
      {"U.S.A.", "USA"},
      {"U.S.", "US"},
      {"the U.K. and E.U.", "the UK and EU"},
      // Years.
      {"In 1984 and 2099", "In 19 84 and 20 99"},
      {"In 1000 and 2025", "In 10 00 and 20 25"},
      {"999", "999"},
      {"2100", "2100"},
      {"12345", "12345"},
      {"no1984", "no1984"},
      // Ellipses, blank lines, line breaks.
      {"Wait...", "Wait."},
      {"Wait\u2026", "Wait."},
      {"Hello.\n\nWorld", "Hello.. World"},
      {"One\n\nTwo", "One. Two"},
      {"One\n \t\n\nTwo", "One. Two"},
      {"a\r\nb", "a b"},
      {"a\nb", "a b"},
      {"a \t  b", "a b"},
      // Parentheses, dashes, quotes, spaces before punctuation.
      {"word (aside) more", "word, aside, more"},
      {"A \u2014 B", "A: B"},
      {"A\u2013B", "A: B"},
      {"---", ": -"},
      {"a--b", "a: b"},
      {"don\u2019t \u2018x\u2019", "don't 'x'"},
      {"\u201Cquoted\u201D", "\"quoted\""},
      {"a\u00A0b", "a b"},
      {"Hello , world !", "Hello, world!"},
      {"Hi  ;  there :", "Hi; there:"},
      // Empty, blank and Unicode white space at the ends.
      {"", ""},
      {"   \t\n ", ""},
      {"\u00A0Hello\u0085", "Hello"},
      {"\u3000Hi\u2028", "Hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpeechClean(c.in), c.want) << "input: " << c.in;
}

TEST(SpeechClean, InvalidBytesPassThrough) {
  // Bytes that are not UTF-8 are neither dropped nor allowed to break a step.
  EXPECT_EQ(SpeechClean("a\xff (b)\xc3"), "a\xff, b, \xc3");
}

using Sentences = std::vector<std::string>;

TEST(SplitSentences, Table) {
  const struct {
    const char* in;
    Sentences want;
  } cases[] = {
      {"Hi. There! Ok?", {"Hi.", "There!", "Ok?"}},
      {"Pi is 3.14 today", {"Pi is 3.14 today"}},
      {"No terminator", {"No terminator"}},
      {"Wait?! Yes.", {"Wait?!", "Yes."}},
      {"One.\tTwo.\nThree", {"One.", "Two.", "Three"}},
      {"Keep.\rgoing", {"Keep.\rgoing"}},
      {"Say \"hi.\" then", {"Say \"hi.\" then"}},
      {"  \u00A0Padded.  Again.\u3000 ", {"Padded.", "Again."}},
      {"", {}},
      {" \t\n\u0085", {}},
      {"Bad \xff byte. Next", {"Bad \uFFFD byte.", "Next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSentences(c.in), c.want) << "input: " << c.in;
}

TEST(ExtractCompleteSentences, Table) {
  const struct {
    const char* in;
    Sentences complete;
    const char* remainder;
  } cases[] = {
      {"Hello. Wor", {"Hello."}, "Wor"},
      {"Done.", {}, "Done."},
      {"Done. ", {"Done."}, ""},
      {"A!\nB? Next", {"A!", "B?"}, "Next"},
      {"", {}, ""},
      {"Line.\r\nNext ", {"Line."}, "Next "},
      {"Pi 3.14 is", {}, "Pi 3.14 is"},
      {"Wait?! Go", {"Wait?!"}, "Go"},
      {" . Then", {"."}, "Then"},
  };
  for (const auto& c : cases) {
    auto got = ExtractCompleteSentences(c.in);
    EXPECT_EQ(got.complete, c.complete) << "input: " << c.in;
    EXPECT_EQ(got.remainder, c.remainder) << "input: " << c.in;
  }
}

TEST(ExtractCompleteSentences, KeepsACharacterCutBetweenPieces) {
  // "é" arrives in two pieces; the remainder keeps its first byte as it was.
  auto first = ExtractCompleteSentences("Fin. caf\xc3");
  EXPECT_EQ(first.complete, Sentences{"Fin."});
  auto second = ExtractCompleteSentences(first.remainder + "\xa9. ");
  EXPECT_EQ(second.complete, Sentences{"caf\u00e9."});
}

// Feeding a growing reply piece by piece, the remainder carried over, gives
// the sentences of the whole text; the last one waits in the remainder.
TEST(ExtractCompleteSentences, StreamingMatchesWholeText) {
  const std::string text =
      "The build finished.  Tests ran: 3.14 seconds! Did it pass? Yes\u2026 all of it.\n"
      "Next, the caf\u00e9 \u201Cmenu\u201D opens.\tThen we wait?! Finally the end";
  Sentences whole = SplitSentences(text);
  ASSERT_GT(whole.size(), 5u);

  for (size_t step : {1, 2, 3, 5, 7, 13, 64}) {
    Sentences got;
    std::string buf;
    size_t i = 0;
    while (i < text.size()) {
      // Cut at code-point boundaries only.
      size_t end = std::min(text.size(), i + step);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      buf += text.substr(i, end - i);
      i = end;
      auto r = ExtractCompleteSentences(buf);
      got.insert(got.end(), r.complete.begin(), r.complete.end());
      buf = r.remainder;
    }
    Sentences want(whole.begin(), whole.end() - 1);
    EXPECT_EQ(got, want) << "piece size " << step;
    EXPECT_EQ(buf, whole.back()) << "piece size " << step;
  }
}

}  // namespace
}  // namespace tts
