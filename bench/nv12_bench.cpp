// bgra_to_nv12 at 1080p against libyuv's ARGBToNV12 (the speed peer; it is
// not bit-exact to our formulas) and against a plain memcpy of the same
// source bytes, plus our scalar reference and the scaled path.
//
//   taskset -c 3 build/bench/nv12_bench [--rounds=7] [--per-round=40] [--paired-only]
//
// The google-benchmark rows come first; the figure to quote is the paired
// comparison after them: the same 1920x1080 desktop-like frame for both
// sides, both writing one W*H*3/2 buffer (Y plane, then interleaved UV),
// rounds alternating ours/libyuv (the order flips every round), each side
// timing a fixed number of conversions per round, and the median of the
// per-round ratios printed with the conditions it was measured under.
//
// libyuv is loaded at run time (libyuv.so.0 from libyuv-dev/libyuv0), so the
// build needs nothing beyond the project's libraries.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "media/nv12.h"

#ifndef CHORVIA_BENCH_FLAGS
#define CHORVIA_BENCH_FLAGS "unknown"
#endif

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

// A desktop-like frame: a vertical gradient background, flat windows with
// title bars, rows of small high-contrast "glyphs" and a noisy photo area.
const std::string& source() {
  static const std::string s = [] {
    std::string b(std::size_t{kW} * kH * 4, '\0');
    std::mt19937 rng(1);
    auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t bl, std::uint8_t g, std::uint8_t r) {
      char* p = &b[(std::size_t{y} * kW + x) * 4];
      p[0] = static_cast<char>(bl);
      p[1] = static_cast<char>(g);
      p[2] = static_cast<char>(r);
      p[3] = '\xff';
    };
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x)
        put(x, y, static_cast<std::uint8_t>(120 + y * 100 / kH), static_cast<std::uint8_t>(60 + x * 60 / kW), 40);
    struct Win {
      std::uint32_t x, y, w, h;
    };
    for (const Win& w : {Win{80, 60, 1100, 760}, Win{900, 300, 900, 700}, Win{200, 700, 600, 340}}) {
      for (std::uint32_t y = w.y; y < w.y + w.h && y < kH; ++y)
        for (std::uint32_t x = w.x; x < w.x + w.w && x < kW; ++x) {
          if (y < w.y + 28) {
            put(x, y, 70, 60, 50);  // title bar
          } else if ((y - w.y) % 18 < 12 && (x - w.x) % 9 < 7 && (x - w.x) > 12 && (x - w.x) < w.w - 200) {
            const bool ink = (rng() & 3) == 0;  // glyph strokes on white
            put(x, y, ink ? 30 : 250, ink ? 30 : 250, ink ? 30 : 250);
          } else {
            put(x, y, 250, 250, 250);
          }
        }
    }
    for (std::uint32_t y = 720; y < 1000; ++y)  // photo
      for (std::uint32_t x = 1100; x < 1700; ++x) {
        const std::uint32_t n = rng();
        put(x, y, static_cast<std::uint8_t>(90 + (n & 63)), static_cast<std::uint8_t>(120 + ((n >> 8) & 63)),
            static_cast<std::uint8_t>(150 + ((n >> 16) & 63)));
      }
    return b;
  }();
  return s;
}

const std::uint8_t* source_bytes() { return reinterpret_cast<const std::uint8_t*>(source().data()); }

using ArgbToNv12 = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int, int, int);
ArgbToNv12 libyuv_argb_to_nv12() {
  static ArgbToNv12 fn = [] {
    void* h = dlopen("libyuv.so.0", RTLD_NOW);
    return h ? reinterpret_cast<ArgbToNv12>(dlsym(h, "ARGBToNV12")) : nullptr;
  }();
  return fn;
}

// One conversion each; both write the same W*H*3/2 layout.
void run_ours(std::vector<std::uint8_t>& out) { chorvia::media::bgra_to_nv12(source(), kW, kH, kW, kH, out); }
// The AVX2 kernel on its own, for CPUs without AVX-512 (or the same as
// run_ours where AVX2 is the widest).
void run_ours_avx2(std::vector<std::uint8_t>& out) {
  chorvia::media::bgra_to_nv12_on(chorvia::media::Nv12Kernel::avx2, source(), kW, kH, kW, kH, out);
}
void run_libyuv(std::vector<std::uint8_t>& out) {
  libyuv_argb_to_nv12()(source_bytes(), kW * 4, out.data(), kW, out.data() + std::size_t{kW} * kH, kW, kW, kH);
}

void BM_Ours(benchmark::State& state) {
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    run_ours(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(chorvia::media::nv12_kernel_name(chorvia::media::nv12_kernel()));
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
  if (!libyuv_argb_to_nv12()) {
    state.SkipWithError("libyuv.so.0 not found");
    return;
  }
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    run_libyuv(out);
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
    std::printf("\nSingle runs (not alternated; see the paired figure below), time ratios:\n");
    ratio("BM_Ours", "BM_Libyuv");
    ratio("BM_Ours", "BM_Memcpy");
    ratio("BM_OursScalar", "BM_Libyuv");
    ratio("BM_OursScalar", "BM_Ours");
  }

 private:
  std::map<std::string, double> times_;
};

// ---- conditions ----

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

std::string affinity() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
  const int count = CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (count >= online) return "not pinned (" + std::to_string(online) + " CPUs)";
  return "pinned to CPU " + cpus + " of " + std::to_string(online);
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- paired comparison ----

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using Run = void (*)(std::vector<std::uint8_t>&);
double time_us(Run convert, std::vector<std::uint8_t>& out, int count) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    convert(out);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / count;
}

void paired(const char* ours_name, Run convert, int rounds, int per_round) {
  std::printf("\nPaired: %s vs libyuv ARGBToNV12, 1920x1080 desktop-like frame, %d rounds x %d "
              "conversions per side, order flipped every round\n",
              ours_name, rounds, per_round);
  std::printf("  CPU: %s, %s, load %s (before)\n", cpu_model().c_str(), affinity().c_str(), loadavg().c_str());
  std::printf("  build: %s\n", CHORVIA_BENCH_FLAGS);
  if (!libyuv_argb_to_nv12()) {
    std::printf("  libyuv.so.0 not found: no paired figure\n");
    return;
  }
  std::vector<std::uint8_t> ours_out(std::size_t{kW} * kH * 3 / 2), libyuv_out(ours_out.size());
  // Warm both: page the outputs in, settle the clock.
  time_us(convert, ours_out, 3);
  time_us(run_libyuv, libyuv_out, 3);
  std::vector<double> ours, theirs, ratios;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2 == 0) {
      a = time_us(convert, ours_out, per_round);
      b = time_us(run_libyuv, libyuv_out, per_round);
    } else {
      b = time_us(run_libyuv, libyuv_out, per_round);
      a = time_us(convert, ours_out, per_round);
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
    std::printf("  round %d: ours %7.1f us  libyuv %7.1f us  ratio %.3fx\n", r + 1, a, b, a / b);
  }
  std::printf("  load %s (after)\n", loadavg().c_str());
  std::printf("  median: ours %.1f us, libyuv %.1f us per frame; median ratio ours/libyuv = %.3fx (range %.3f-%.3f)\n",
              median(ours), median(theirs), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
}

int int_flag(const char* arg, const char* name, int fallback) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return fallback;
  const int v = std::atoi(arg + n + 1);
  return v > 0 ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int rounds = 7, per_round = 40;
  bool paired_only = false;
  for (int i = 1; i < argc; ++i) {
    rounds = int_flag(argv[i], "--rounds", rounds);
    per_round = int_flag(argv[i], "--per-round", per_round);
    if (std::strcmp(argv[i], "--paired-only") == 0) paired_only = true;
  }
  if (!paired_only) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  using chorvia::media::Nv12Kernel;
  const Nv12Kernel best = chorvia::media::nv12_kernel();
  const std::string name = std::string("bgra_to_nv12 (") + chorvia::media::nv12_kernel_name(best) + " kernel)";
  paired(name.c_str(), run_ours, rounds, per_round);
  if (best > Nv12Kernel::avx2) paired("bgra_to_nv12 limited to the AVX2 kernel", run_ours_avx2, rounds, per_round);
  benchmark::Shutdown();
  return 0;
}
