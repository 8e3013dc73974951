#include "render/cef.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "render_test_util.hpp"
#include "report/error_reporter.hpp"

namespace kestrune {
namespace {

class RecordingReporter final : public ErrorReporter {
 public:
  explicit RecordingReporter(std::vector<std::string>& seen) : seen_(seen) {}
  void capture(const Error& e) override { seen_.push_back(e.message); }
  bool flush(std::chrono::milliseconds) override { return true; }

 private:
  std::vector<std::string>& seen_;
};

class CefTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = installReporter(std::make_unique<RecordingReporter>(seen_)); }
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
  e.Timestamp = "2021-06-01T12:00:00+02:00";
  EXPECT_EQ(CEFFormat(e).value(),
            "CEF:0|Quillon||1.0|||0|smac= dmac= rt=1622541600000 externalId= "
            "sourceServiceName= msg= cs1= cs1Label=Sensor Name cs2= cs2Label=ESSID cs3= "
            "cs3Label=AP ID cs4= cs4Label=AP Trust Level cs5= cs5Label=Client ID cs6= "
            "cs6Label=Client Group");
}

TEST_F(CefTest, RtIsWholeMillisecondsFloored) {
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

TEST_F(CefTest, EscapesMarkedValuesOnceAndCopiesTheOthers) {
  Event e;
  e.Timestamp = "2021-06-01T10:00:00Z";
  e.Source = "s|=";
  e.Identifier = "i\\";
  e.Summary = "a|b=c";
  e.Severity = -3;
  e.Detail = "line1\nline2\r|x=\\n";
  e.SensorName = "back\\slash";
  e.ESSID = "es|sid";
  e.APTrustLevelName = "t=1";
  e.ClientGroupName = "g\n";
  e.BSSID = "b|=";
  e.ClientMAC = "m=|";
  e.Id = "i=d|";
  e.SensorId = "s=";
  e.APId = "a|";
  e.ClientId = "c=";
  EXPECT_EQ(CEFFormat(e).value(),
            "CEF:0|Quillon|s\\|\\=|1.0|i\\\\|a\\|b\\=c|-3|smac=b|= dmac=m=| rt=1622541600000 "
            "externalId=i=d| sourceServiceName=s= msg=line1\\nline2\\r\\|x\\=\\\\n "
            "cs1=back\\\\slash cs1Label=Sensor Name cs2=es\\|sid cs2Label=ESSID cs3=a| "
            "cs3Label=AP ID cs4=t\\=1 cs4Label=AP Trust Level cs5=c= cs5Label=Client ID cs6=g\\n "
            "cs6Label=Client Group");
}

TEST_F(CefTest, InvalidTimestampIsReportedAndReturned) {
  for (const char* ts : {"", "2021-06-01t10:00:00Z", "2021-06-01T10:00:00z", "2021-06-01T10:00:60Z",
                         "2021-13-01T10:00:00Z", "2021-02-30T10:00:00Z", "2021-06-01T10:61:00Z"}) {
    SCOPED_TRACE(ts);
    seen_.clear();
    Event e = testing::fullEvent();
    e.Timestamp = ts;
    std::string out = "kept";
    const Result<void> r = appendCEF(out, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(out, "kept");
    EXPECT_NE(r.error().message.find(std::string("\"") + ts + "\""), std::string::npos);
    EXPECT_EQ(seen_, std::vector<std::string>{r.error().message});
    EXPECT_FALSE(CEFFormat(e).has_value());
  }
}

}  // namespace
}  // namespace kestrune
