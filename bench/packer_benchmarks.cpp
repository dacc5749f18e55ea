// Benchmarks of the packer and of a whole self-test run, each beside a baseline measured in the
// same run; prints the ratio of their throughputs after Google Benchmark's own table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "random/seeded_random.hpp"
#include "rules/binding.hpp"
#include "runner/execution.hpp"
#include "tests/binding_order_test.hpp"
#include "tests/shape_tests.hpp"
#include "tests/test_table.hpp"

namespace {

using rules::Binding;
using rules::RegionSlice;

/// The element values of every packing here and of its baseline.
inline std::uint16_t element_value(std::uint16_t logical_tile, std::uint32_t linear) {
  return static_cast<std::uint16_t>(linear * 3u + logical_tile);
}

const auto kValues = [](std::uint16_t logical_tile, std::uint32_t linear,
                        std::uint32_t) -> base::Result<std::uint16_t> {
  return element_value(logical_tile, linear);
};

/// What a careful hand-written loop does without any checks: one zero-filled image, each slice's
/// values stored low byte first at its offset.
std::vector<std::uint8_t> baseline_pack(const Binding& binding, std::size_t total) {
  std::vector<std::uint8_t> bytes(total);
  std::uint8_t* const image = bytes.data();
  for (std::size_t position = 0; position < binding.slices.size(); ++position) {
    const RegionSlice& slice = binding.slices[position];
    std::uint8_t* const out = image + slice.file_offset;
    for (std::uint32_t linear = 0; linear < slice.size / 2; ++linear) {
      const std::uint16_t bits = element_value(static_cast<std::uint16_t>(position), linear);
      out[2 * std::size_t{linear}] = static_cast<std::uint8_t>(bits & 0xFFu);
      out[2 * std::size_t{linear} + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  return bytes;
}

Binding one_slice(std::uint64_t size) {
  return Binding{
      .name = "large",
      .dtype = "f16",
      .shape = {},
      .slices = {RegionSlice{.tile = 0, .tile_address = 0, .file_offset = 0, .size = size}}};
}

Binding many_slices(std::size_t count) {
  Binding binding{.name = "many", .dtype = "f16", .shape = {}, .slices = {}};
  for (std::size_t i = 0; i < count; ++i) {
    binding.slices.push_back(RegionSlice{.tile = static_cast<std::uint32_t>(count - 1 - i),
                                         .tile_address = 0x100000,
                                         .file_offset = 2 * std::uint64_t{i},
                                         .size = 2});
  }
  return binding;
}

/// The 256 bindings of the binding-order test, from its seed.
std::vector<Binding> binding_order_bindings() {
  base::SeededRandom random(0x6C6F676963616C5F);
  std::vector<Binding> bindings;
  for (int i = 0; i < 256; ++i) {
    const std::size_t count = random.uniform_size(1, 128);
    std::vector<std::uint32_t> physical(count);
    std::iota(physical.begin(), physical.end(), 0u);
    random.shuffle(std::span(physical));
    Binding binding = many_slices(count);
    for (std::size_t logical = 0; logical < count; ++logical) {
      binding.slices[logical].tile = physical[logical];
    }
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

/// Times `packed` and `baseline` alternately, once each per benchmark iteration, so that both
/// meet the same machine; the fastest time of each stands for it, and `ratio` is the throughput
/// of `packed` relative to `baseline` (1 is as fast, above 1 faster).
template <class Packed, class Baseline>
void compare(benchmark::State& state, Packed packed, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  double fastest_packed = 1e300;
  double fastest_baseline = 1e300;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    baseline();
    const Clock::time_point middle = Clock::now();
    packed();
    const Clock::time_point end = Clock::now();
    fastest_baseline =
        std::min(fastest_baseline, std::chrono::duration<double>(middle - start).count());
    fastest_packed = std::min(fastest_packed, std::chrono::duration<double>(end - middle).count());
  }
  state.counters["packed_ms"] = fastest_packed * 1e3;
  state.counters["baseline_ms"] = fastest_baseline * 1e3;
  state.counters["ratio"] = fastest_baseline / fastest_packed;
}

void register_pair(const std::string& name, std::vector<Binding> bindings) {
  auto shared = std::make_shared<std::vector<Binding>>(std::move(bindings));
  benchmark::RegisterBenchmark(name.c_str(), [shared](benchmark::State& state) {
    compare(
        state,
        [&] {
          for (const Binding& binding : *shared) {
            auto image = rules::packed_binding(binding, kValues);
            benchmark::DoNotOptimize(image->data());
          }
        },
        [&] {
          for (const Binding& binding : *shared) {
            std::size_t total = 0;
            for (const RegionSlice& s : binding.slices) {
              total = std::max<std::size_t>(total, s.file_offset + s.size);
            }
            auto image = baseline_pack(binding, total);
            benchmark::DoNotOptimize(image.data());
          }
        });
  })->Unit(benchmark::kMillisecond);
}

/// The self-test's three bodies run through the runner (capture, timing, outcome), single-
/// threaded, against the same bodies called directly.
void register_self_test_run() {
  benchmark::RegisterBenchmark("self_test_run", [](benchmark::State& state) {
    compare(
        state,
        [] {
          for (const runner::TestCase& test : tests::kTestTable) {
            benchmark::DoNotOptimize(runner::run_test(test, false));
          }
        },
        [] {
          tests::randomized_benchmark_shapes_enforce_blocks_and_tile_capacity();
          benchmark::DoNotOptimize(tests::randomized_binding_values_follow_logical_slice_order());
          tests::randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions();
        });
  })->Unit(benchmark::kMillisecond);
}

/// Google Benchmark's console table, then the ratios on their own.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (const auto ratio = run.counters.find("ratio"); ratio != run.counters.end()) {
        ratios_.emplace_back(run.benchmark_name(), ratio->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nthroughput relative to the baseline (fastest of each, measured alternately):\n");
    for (const auto& [name, ratio] : ratios_) {
      std::printf("  %-26s %.2f\n", name.c_str(), ratio);
    }
  }

 private:
  std::vector<std::pair<std::string, double>> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr std::uint64_t kLarge = 256ull << 20;
  register_pair("one_256MiB_slice", {one_slice(kLarge)});
  register_pair("65536_slices_of_2_bytes", {many_slices(65536)});
  register_pair("binding_order_bindings", binding_order_bindings());
  register_self_test_run();

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
