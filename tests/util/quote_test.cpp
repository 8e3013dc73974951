#include "util/quote.hpp"

#include <gtest/gtest.h>

#include "util/unicode_printable.hpp"

namespace kestrune {
namespace {

TEST(QuoteText, EscapesWhatCouldBreakALine) {
  const std::pair<std::string, const char*> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ ok)", R"("say \"hi\" \\ ok")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9 \u20ac", "\"caf\u00e9 \u20ac\""},  // printable non-ASCII stays as it is
      {"\u65e5\u672c e\u0301 \U0001F600", "\"\u65e5\u672c e\u0301 \U0001F600\""},
      {"\u0080\u0085\u009f", R"("\u0080\u0085\u009f")"},              // C1 controls
      {"\u00a0\u3000\u200b\ufeff", R"("\u00a0\u3000\u200b\ufeff")"},  // spaces, format chars
      {"\ue000\U000F0000", R"("\ue000\U000f0000")"},                  // private use
      {"\u0378", R"("\u0378")"},                                      // unassigned
      {"\xff!", R"("\xff!")"},                                        // not UTF-8
      {"a\xe2\x82", R"("a\xe2\x82")"},                                // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                  // overlong
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteText(in), want) << in;
}

// Plain text is scanned 16 and 8 bytes at a time, the rest of a run by its last block: every byte
// value at every place of a text of every length up to 40 must be escaped as it is when alone,
// where the bytes are looked at one by one.
TEST(QuoteText, EveryByteIsEscapedAnywhereInALongText) {
  for (int b = 0; b < 256; ++b) {
    const std::string alone = quoteText(std::string(1, static_cast<char>(b)));
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (std::size_t size = 1; size <= 40; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(b);
        // Appended, not "\"" + std::string(...): GCC 12 reports a false -Wrestrict on that at -O3.
        std::string want(1, '"');
        want.append(at, 'a').append(escaped).append(size - 1 - at, 'a').append(1, '"');
        ASSERT_EQ(quoteText(text), want) << "byte " << b << " at " << at << " of " << size;
      }
    }
  }
}

// A long text is escaped in pieces: a character where one piece ends and the next begins is still
// seen whole.
TEST(QuoteText, ACharacterAcrossThePiecesOfALongText) {
  const std::string tail = "\u20ac\u2713\xff\n\u0085";
  const std::string escapedTail = "\u20ac\u2713\\xff\\n\\u0085";
  for (std::size_t before = 4086; before <= 4100; ++before) {
    const std::string text = std::string(before, 'a') + tail + std::string(20, 'b');
    const std::string want =
        '"' + std::string(before, 'a') + escapedTail + std::string(20, 'b') + '"';
    ASSERT_EQ(quoteText(text), want) << "after " << before << " bytes";
  }
}

TEST(QuoteText, AppendsAfterWhatIsThere) {
  std::string out = "key=";
  appendQuotedText(out, "a b");
  appendQuotedText(out, "\n");
  EXPECT_EQ(out, R"(key="a b""\n")");
}

TEST(UnicodePrintable, CategoryBoundaries) {
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false},     {0x20, true},     {0x7E, true},    {0x7F, false},     {0xA0, false},
      {0xA1, true},      {0xAD, false},    {0x377, true},   {0x378, false},    {0x5D0, true},
      {0x0301, true},    {0x0660, true},   {0x0E01, true},  {0x1680, false},   {0x2028, false},
      {0x2014, true},    {0x2713, true},   {0x2FFB, true},  {0x2FFC, false},   {0x2FFF, false},
      {0x20AC, true},    {0x3000, false},  {0x3001, true},  {0x3042, true},    {0xD800, false},
      {0xE000, false},   {0xFEFF, false},  {0xFFFD, true},  {0xFFFF, false},   {0x1F600, true},
      {0x20000, true},   {0xE0001, false}, {0xE0100, true}, {0x10FFFD, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& [cp, want] : cases)
    EXPECT_EQ(isPrintable(cp), want) << std::hex << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace kestrune
