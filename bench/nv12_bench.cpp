// bgra_to_nv12 at 1080p against libyuv's ARGBToNV12 (the speed peer; it is
// not bit-exact to our formulas) and against a plain memcpy of the same
// source bytes, plus our scalar reference. Prints the ratios at the end.
//
//   build-x/bench/nv12_bench [--benchmark_min_time=1]
//
// libyuv is loaded at run time (libyuv.so.0 from libyuv-dev/libyuv0), so the
// build needs nothing beyond the project's libraries.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "media/nv12.h"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

const std::string& source() {
  static const std::string s = [] {
    std::string b(std::size_t{kW} * kH * 4, '\0');
    std::mt19937 rng(1);
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return s;
}

using ArgbToNv12 = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int, int, int);
ArgbToNv12 libyuv_argb_to_nv12() {
  static ArgbToNv12 fn = [] {
    void* h = dlopen("libyuv.so.0", RTLD_NOW);
    return h ? reinterpret_cast<ArgbToNv12>(dlsym(h, "ARGBToNV12")) : nullptr;
  }();
  return fn;
}

void BM_Ours(benchmark::State& state) {
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    chorvia::media::bgra_to_nv12(source(), kW, kH, kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(chorvia::media::nv12_vectorised() ? "AVX2" : "scalar only");
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMicrosecond);

void BM_OursScalar(benchmark::State& state) {
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    chorvia::media::bgra_to_nv12_scalar(source(), kW, kH, kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OursScalar)->Unit(benchmark::kMicrosecond);

void BM_OursScaled1440To1080(benchmark::State& state) {
  static const std::string big(std::size_t{2560} * 1440 * 4, '\x5a');
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    chorvia::media::bgra_to_nv12(big, 2560, 1440, kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OursScaled1440To1080)->Unit(benchmark::kMicrosecond);

void BM_Libyuv(benchmark::State& state) {
  auto fn = libyuv_argb_to_nv12();
  if (!fn) {
    state.SkipWithError("libyuv.so.0 not found");
    return;
  }
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    fn(reinterpret_cast<const std::uint8_t*>(source().data()), kW * 4, out.data(), kW, out.data() + kW * kH, kW, kW,
       kH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Libyuv)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> out(source().size());
  for (auto _ : state) {
    std::memcpy(out.data(), source().data(), source().size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      if (!times_.count(a) || !times_.count(b)) return;
      std::printf("%-16s / %-14s = %.2fx\n", a, b, times_[a] / times_[b]);
    };
    std::printf("\nbgra_to_nv12 1920x1080 (bit-exact), time ratios (lower is faster for the left side):\n");
    ratio("BM_Ours", "BM_Libyuv");
    ratio("BM_Ours", "BM_Memcpy");
    ratio("BM_OursScalar", "BM_Libyuv");
    ratio("BM_OursScalar", "BM_Ours");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
