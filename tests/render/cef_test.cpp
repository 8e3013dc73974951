/*
 * Checks how CEFFormat and appendCEF turn an Event into one CEF line: the order of the keys, the
 * escaping, the rt value and the refusal of a bad timestamp. The fixture swaps in a reporter that
 * records messages in seen_, so a test can compare what was reported with what was returned. Some
 * tests compare the whole line as text; another parses it back with readCef, so the escaping is
 * also judged by a separate reader.
 */
#include "render/cef.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "outputs/cef_reader.hpp"
#include "render_test_util.hpp"
#include "report/error_reporter.hpp"

namespace kestrune {
namespace {

class RecordingReporter final : public ErrorReporter {
 public:
  // Holds a reference because installReporter takes ownership of the reporter; the messages stay
  // readable through the fixture's own vector.
  explicit RecordingReporter(std::vector<std::string>& seen) : seen_(seen) {}
  void capture(const Error& e) override { seen_.push_back(e.message); }
  bool flush(std::chrono::milliseconds) override { return true; }

 private:
  std::vector<std::string>& seen_;
};

class CefTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = installReporter(std::make_unique<RecordingReporter>(seen_)); }
  // Must run before seen_ is destroyed: until the previous reporter is back, a capture would write
  // through the reference to it.
  void TearDown() override { installReporter(std::move(previous_)); }

  std::vector<std::string> seen_;
  ErrorReporterPtr previous_;
};

TEST_F(CefTest, FullEventLine) {
  const Result<std::string> line = CEFFormat(testing::fullEvent());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "CEF:0|Quillon|wifi|1.0|ROGUE_AP|Rogue access point|7|smac=11:22:33:44:55:66 "
            "dmac=aa:bb:cc:dd:ee:ff rt=1622541600123 externalId=e42 sourceServiceName=s1 "
            "msg=Rogue AP detected cs1=Lobby cs1Label=Sensor Name cs2=corp cs2Label=ESSID cs3=a1 "
            "cs3Label=AP ID cs4=Trusted cs4Label=AP Trust Level cs5=c1 cs5Label=Client ID "
            "cs6=Staff cs6Label=Client Group");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(CefTest, EmptyEventKeepsEveryKey) {
  Event e;
  // Needed even for an otherwise empty event, since an empty timestamp is refused and no line
  // would come out.
  e.Timestamp = "2021-06-01T12:00:00+02:00";
  EXPECT_EQ(CEFFormat(e).value(),
            "CEF:0|Quillon||1.0|||0|smac= dmac= rt=1622541600000 externalId= "
            "sourceServiceName= msg= cs1= cs1Label=Sensor Name cs2= cs2Label=ESSID cs3= "
            "cs3Label=AP ID cs4= cs4Label=AP Trust Level cs5= cs5Label=Client ID cs6= "
            "cs6Label=Client Group");
}

TEST_F(CefTest, RtIsWholeMillisecondsFloored) {
  // Flooring differs from truncation only before 1970: half a millisecond before the epoch is -0.5
  // ms, which floors to -1 where truncation gives 0. The trailing space in each expected text ends
  // the number, so "rt=-1 " can't match inside "rt=-1000 ".
  const std::pair<const char*, const char*> cases[] = {
      {"2021-06-01T10:00:00Z", "rt=1622541600000 "},
      {"2021-06-01T12:00:00+02:00", "rt=1622541600000 "},
      {"2021-06-01T10:00:00.9999999Z", "rt=1622541600999 "},
      {"1969-12-31T23:59:59.9995Z", "rt=-1 "},
      {"1969-12-31T23:59:59Z", "rt=-1000 "},
  };
  for (const auto& [ts, rt] : cases) {
    Event e;
    e.Timestamp = ts;
    EXPECT_NE(CEFFormat(e).value().find(rt), std::string::npos) << ts;
  }
}

TEST_F(CefTest, EscapesEveryValueByItsPartsRulesOnce) {
  Event e;
  e.Timestamp = "2021-06-01T10:00:00Z";
  e.Source = "s|=";
  e.Identifier = "i\\";
  e.Summary = "a|b=c\r\nd";
  e.Severity = -3;
  e.Detail = "line1\nline2\r|x=\\n";
  e.SensorName = "back\\slash";
  e.ESSID = "es|sid";
  e.APTrustLevelName = "t=1";
  e.ClientGroupName = "g\n";
  e.BSSID = "b|=";
  e.ClientMAC = "m=|";
  e.Id = "i=d|";
  // The explicit length keeps the NUL and the x after it; the expected line shows the NUL dropped.
  e.SensorId = std::string("s=\0x", 4);
  e.APId = "a|";
  e.ClientId = "c=";
  // A pipe is escaped only in the header, an equals sign only in the extension, a backslash in
  // both. The CR LF in Summary becomes two spaces, while Detail's real line feed becomes \n and
  // its literal backslash-n becomes \\n, so a reader can tell them apart.
  EXPECT_EQ(CEFFormat(e).value(),
            "CEF:0|Quillon|s\\|=|1.0|i\\\\|a\\|b=c  d|-3|smac=b|\\= dmac=m\\=| rt=1622541600000 "
            "externalId=i\\=d| sourceServiceName=s\\=x msg=line1\\nline2\\r|x\\=\\\\n "
            "cs1=back\\\\slash cs1Label=Sensor Name cs2=es|sid cs2Label=ESSID cs3=a| "
            "cs3Label=AP ID cs4=t\\=1 cs4Label=AP Trust Level cs5=c\\= cs5Label=Client ID cs6=g\\n "
            "cs6Label=Client Group");
}

// Every value from the event, with every awkward text, read back by a reader of the published
// rules: the line stays one line, no value leaks into another field, and each reads back as it
// was (a NUL dropped, and in the header a line break turned into a space).
TEST_F(CefTest, EveryFieldReadsBackExactlyWhateverItHolds) {
  using Member = std::string Event::*;
  struct Slot {
    Member member;
    int header = -1;            // index among the seven header fields
    const char* key = nullptr;  // or the extension key
  };
  // Severity and rt have no slot because they aren't free text; they are checked apart at the end
  // of the loop.
  const Slot slots[] = {
      {&Event::Source, 2},
      {&Event::Identifier, 4},
      {&Event::Summary, 5},
      {&Event::BSSID, -1, "smac"},
      {&Event::ClientMAC, -1, "dmac"},
      {&Event::Id, -1, "externalId"},
      {&Event::SensorId, -1, "sourceServiceName"},
      {&Event::Detail, -1, "msg"},
      {&Event::SensorName, -1, "cs1"},
      {&Event::ESSID, -1, "cs2"},
      {&Event::APId, -1, "cs3"},
      {&Event::APTrustLevelName, -1, "cs4"},
      {&Event::ClientId, -1, "cs5"},
      {&Event::ClientGroupName, -1, "cs6"},
  };
  const std::string awkward[] = {
      "a|b",
      "a=b",
      "a\\b",
      "\\",
      "\\|\\=\\n\\r",
      "trailing\\",
      "|=|=",
      "cr\rlf\ncrlf\r\n",
      std::string("nul\0inside", 10),
      "x cs1=evil msg=x",
      "x\n<13>Dec 18 10:00:00 host forged[1]: CEF:0|Evil|x|1|y|z|10|cs1=evil",
      " spaces  around ",
      "ünïcödé ✓",
      "",
  };
  const Event base = testing::fullEvent();
  for (const Slot& slot : slots) {
    for (const std::string& text : awkward) {
      SCOPED_TRACE((slot.key ? slot.key : "header " + std::to_string(slot.header)) + ": " +
                   ::testing::PrintToString(text));
      Event e = base;
      e.*slot.member = text;
      const std::string line = CEFFormat(e).value();
      // The view is given its length of 3 so that NUL is among the characters searched for.
      EXPECT_EQ(line.find_first_of(std::string_view("\n\r\0", 3)), std::string::npos) << line;
      const auto read = testing::readCef(line);
      ASSERT_TRUE(read) << line;
      ASSERT_EQ(read->header.size(), 7u) << line;
      // Six plain keys plus cs1 to cs6 with their labels make 18. A bare equals sign in "x
      // cs1=evil msg=x" could be read as the start of another key.
      ASSERT_EQ(read->extension.size(), 18u) << line;

      std::string want;
      for (char c : text) {
        if (c == '\0') continue;
        // Each line break character becomes one space in the header, so a CR LF reads back as two;
        // extension values get their breaks back unchanged.
        want.push_back(slot.header >= 0 && (c == '\n' || c == '\r') ? ' ' : c);
      }
      for (const Slot& other : slots) {
        // Slots are told apart by address, so the loop has to take them by reference. The
        // unchanged ones must still hold the base event's values.
        const std::string expected = &other == &slot ? want : base.*other.member;
        if (other.header >= 0) {
          EXPECT_EQ(read->header[static_cast<std::size_t>(other.header)], expected) << line;
        } else {
          EXPECT_EQ(read->extension.at(other.key), expected) << line;
        }
      }
      EXPECT_EQ(read->header[6], std::to_string(base.Severity));
      EXPECT_EQ(read->extension.at("cs1Label"), "Sensor Name");
      EXPECT_EQ(read->extension.at("rt"), "1622541600123");
    }
  }
}

TEST_F(CefTest, InvalidTimestampIsReportedAndReturned) {
  for (const char* ts : {"", "2021-06-01t10:00:00Z", "2021-06-01T10:00:00z", "2021-06-01T10:00:60Z",
                         "2021-13-01T10:00:00Z", "2021-02-30T10:00:00Z", "2021-06-01T10:61:00Z"}) {
    SCOPED_TRACE(ts);
    seen_.clear();
    Event e = testing::fullEvent();
    e.Timestamp = ts;
    // Existing content shows that a failed append leaves the caller's buffer as it was.
    std::string out = "kept";
    const Result<void> r = appendCEF(out, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(out, "kept");
    EXPECT_NE(r.error().message.find(std::string("\"") + ts + "\""), std::string::npos);
    // Exactly one report, with the same message as the returned error. It is compared before
    // CEFFormat runs, so nothing captured during that call can count here.
    EXPECT_EQ(seen_, std::vector<std::string>{r.error().message});
    EXPECT_FALSE(CEFFormat(e).has_value());
  }
}

}  // namespace
}  // namespace kestrune
