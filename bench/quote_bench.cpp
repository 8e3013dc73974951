// Quoting a value of a text or console line: every field of every event goes through it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "log/value_text.hpp"

namespace kestrune {
namespace {

// Values as event fields hold them: mostly bare words, some with spaces and punctuation, a few
// with non-ASCII letters, control characters or bytes that are not UTF-8.
const std::vector<std::string>& values() {
  static const std::vector<std::string> v = {
      "ROGUE_AP_ASSOCIATION",
      "6f1c2a9e-100042",
      "Unauthorized association detected at site 17",
      "Client 0a:1b:2c:3d:4e:5f associated with an unauthorized access point | policy=3",
      "2021-06-01 12:10:05.123456 +0200 +0200",
      "Building 4, floor 7",
      "Caf\u00e9 \u65e5\u672c \u00fcber-Gastnetz",
      "line one\nline two\t\"quoted\" \\ back",
      "bad \xff bytes \xe2\x82 here",
      "zero\u200bwidth\u00a0space",
      "https://console.quillon.cloud/events/view/6f1c2a9e-100042",
      "",
  };
  return v;
}

void BM_QuoteLineValue(benchmark::State& state) {
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    for (const std::string& v : values()) appendQuoted(out, v, true);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values().size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_QuoteLineValue);

}  // namespace
}  // namespace kestrune
