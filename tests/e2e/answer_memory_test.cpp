// Peak memory of the built binary receiving hostile event answers under a test-sized answer
// limit, read from the process's own high-water mark (VmHWM): an answer is never held twice, and
// one that inflates past the limit is refused before it takes more.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "support/fake_http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Process;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kLimit = 96 * kMiB;
// What the process holds before any answer (program, libraries, loggers): measured near 14 MiB;
// the address sanitizer's own memory comes on top.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBaseline = 96 * kMiB;
#else
constexpr std::size_t kBaseline = 16 * kMiB;
#endif

// gzip of n spaces, made a piece at a time so the test never holds the inflated text.
std::string gzipOfSpaces(std::size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string piece(kMiB, ' ');
  std::string out;
  char buf[1 << 16];
  for (bool last = false; !last;) {
    const std::size_t take = std::min(n, piece.size());
    n -= take;
    last = n == 0;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// The process's peak resident memory in bytes, 0 when it cannot be read.
std::size_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct HostileAnswer {
  const char* name;
  std::string body;
  bool gzip;
  const char* told;  // what the failed cycle says
};

TEST(AnswerMemoryTest, HostileAnswersStayWithinTheLimitAndAQuarter) {
  const HostileAnswer answers[] = {
      // 1 GiB of spaces in well under 2 MiB on the wire.
      {"gzip bomb", gzipOfSpaces(std::size_t{1} << 30), true, "larger than api.max_answer_bytes"},
      // Just under the limit: taken in whole, then refused by the decoder.
      {"white space", std::string(kLimit - kMiB, ' '), false, "decode events answer"},
  };
  for (const HostileAnswer& answer : answers) {
    SCOPED_TRACE(answer.name);
    FakeHttpServer api;
    api.handle("/apiv1/customer/login", [](const testing::FakeHttpServer::Request&, testing::FakeHttpServer::Response& res) {
      res.setContent(R"({"status":"success","data":{"access_token":"a","refresh_token":"r"}})",
                      "application/json");
    });
    api.handle("/apiv1/customer/events", [&](const testing::FakeHttpServer::Request&, testing::FakeHttpServer::Response& res) {
      if (answer.gzip) res.setHeader("Content-Encoding", "gzip");
      res.setContent(answer.body, "application/json");
    });
    testing::TempDir dir;
    dir.write("kestrune.yaml", "api:\n  url: " + api.url("/apiv1/customer") +
                                   "\n  key: k\n  max_answer_bytes: " + std::to_string(kLimit) +
                                   "\nsleep: 1h\n");
    Process child(KESTRUNE_BIN, {"run"},
                  {.cwd = dir.path(), .env = {{"HOME", dir.path().string()}}});
    ASSERT_TRUE(child.waitFor(
        [&](const std::string& out, const std::string&) {
          return out.find(answer.told) != std::string::npos;
        },
        60s))
        << child.out() << child.err();
    const std::size_t peak = peakResident(child.pid());
    child.stop();
    ASSERT_GT(peak, 0u);
    // Measured 110 MiB for both; before the answer grew in place, 144 MiB (bomb) and 204 MiB.
    EXPECT_LT(peak, kLimit + kLimit / 4 + kBaseline) << peak / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace kestrune
