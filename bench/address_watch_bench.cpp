// What the refresher's address watch costs each pass: listing the machine's addresses, and the
// whole check (listing, building the entries, comparing them with the published set).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/address_watch.h"
#include "agent/addresses.h"

namespace brindle::agent {
namespace {

void BM_ListIPs(benchmark::State& state) {
  for (auto _ : state) {
    auto ips = ListIPs();
    if (!ips) state.SkipWithError(ips.error().message.c_str());
    benchmark::DoNotOptimize(ips);
  }
}
BENCHMARK(BM_ListIPs);

// The pass of a machine whose addresses stay as they are, the case of nearly every pass.
void BM_AddressWatchCheckUnchanged(benchmark::State& state) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("brindle-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "runtime");
  AddressWatch watch(root.string() + "/", "8080");
  watch.Check();  // publishes the current set once
  for (auto _ : state) {
    if (watch.Check()) state.SkipWithError("the addresses changed during the run");
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AddressWatchCheckUnchanged);

}  // namespace
}  // namespace brindle::agent
