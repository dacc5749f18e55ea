// Benchmarks of the packer and of a whole self-test run, each beside a baseline measured in the
// same run; prints the ratio of their throughputs after Google Benchmark's own table.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "random/seeded_random.hpp"
#include "rules/binding.hpp"
#include "rules/huge_pages.hpp"
#include "runner/core/run_test.hpp"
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
/// values stored low byte first at its offset. With `advised`, the image asks for huge pages
/// before it is first touched, as the packer does for large images.
std::vector<std::uint8_t> baseline_pack(const Binding& binding, std::size_t total,
                                        bool advised = false) {
  std::vector<std::uint8_t> bytes;
  if (advised) {
    bytes.reserve(total);
    rules::advise_huge_pages(bytes.data(), total);
  }
  bytes.resize(total);
  std::uint8_t* const image = bytes.data();
  for (std::size_t position = 0; position < binding.slices.size(); ++position) {
    // Plain locals: a byte store may alias anything, and would make the compiler reload the
    // slice's fields for every element.
    const auto elements = static_cast<std::uint32_t>(binding.slices[position].size / 2);
    const auto logical_tile = static_cast<std::uint16_t>(position);
    std::uint8_t* const out = image + binding.slices[position].file_offset;
    for (std::uint32_t linear = 0; linear < elements; ++linear) {
      const std::uint16_t bits = element_value(logical_tile, linear);
      out[2 * std::size_t{linear}] = static_cast<std::uint8_t>(bits & 0xFFu);
      out[2 * std::size_t{linear} + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  return bytes;
}

/// The limit of any packer: the same value loop writing each byte once into fresh memory that is
/// never zeroed, asking for huge pages as the packer does (every binding timed with it covers its
/// whole image). With `word_stores`, each value is one 16-bit store, as the packer now writes
/// it; otherwise two byte stores, as baseline_pack writes them.
std::unique_ptr<std::uint8_t[]> one_pass_pack(const Binding& binding, std::size_t total,
                                              bool word_stores) {
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  if (total >= rules::kHugePageMinimumBytes) {
    rules::advise_huge_pages(bytes.get(), total);
  }
  for (std::size_t position = 0; position < binding.slices.size(); ++position) {
    const auto elements = static_cast<std::uint32_t>(binding.slices[position].size / 2);
    const auto logical_tile = static_cast<std::uint16_t>(position);
    std::uint8_t* const out = bytes.get() + binding.slices[position].file_offset;
    if (word_stores) {
      for (std::uint32_t linear = 0; linear < elements; ++linear) {
        const std::uint16_t bits = element_value(logical_tile, linear);
        std::memcpy(out + 2 * std::size_t{linear}, &bits, sizeof bits);  // a little-endian host
      }
      continue;
    }
    for (std::uint32_t linear = 0; linear < elements; ++linear) {
      const std::uint16_t bits = element_value(logical_tile, linear);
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

/// `count` slices of equal size that cover `size` bytes, in offset order.
Binding in_offset_order(std::uint64_t size, std::uint32_t count) {
  Binding binding{.name = "ordered", .dtype = "f16", .shape = {}, .slices = {}};
  for (std::uint32_t i = 0; i < count; ++i) {
    binding.slices.push_back(RegionSlice{
        .tile = i, .tile_address = 0, .file_offset = size / count * i, .size = size / count});
  }
  return binding;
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
/// of `packed` relative to `baseline` (1 is as fast, above 1 faster). The same ratio taken round
/// by round gives its spread: `round_ratio_min`, `_median` and `_max`.
template <class Packed, class Baseline>
void compare(benchmark::State& state, Packed packed, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  double fastest_packed = 1e300;
  double fastest_baseline = 1e300;
  std::vector<double> round_ratios;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    baseline();
    const Clock::time_point middle = Clock::now();
    packed();
    const Clock::time_point end = Clock::now();
    const double baseline_time = std::chrono::duration<double>(middle - start).count();
    const double packed_time = std::chrono::duration<double>(end - middle).count();
    fastest_baseline = std::min(fastest_baseline, baseline_time);
    fastest_packed = std::min(fastest_packed, packed_time);
    round_ratios.push_back(baseline_time / packed_time);
  }
  std::ranges::sort(round_ratios);
  state.counters["packed_ms"] = fastest_packed * 1e3;
  state.counters["baseline_ms"] = fastest_baseline * 1e3;
  state.counters["ratio"] = fastest_baseline / fastest_packed;
  state.counters["round_ratio_min"] = round_ratios.front();
  state.counters["round_ratio_median"] = round_ratios[round_ratios.size() / 2];
  state.counters["round_ratio_max"] = round_ratios.back();
}

std::size_t image_size(const Binding& binding) {
  std::size_t total = 0;
  for (const RegionSlice& s : binding.slices) {
    total = std::max<std::size_t>(total, s.file_offset + s.size);
  }
  return total;
}

/// What the packer is timed against.
enum class Baseline {
  zero_filled,          ///< baseline_pack
  zero_filled_advised,  ///< baseline_pack, asking for huge pages
  one_pass_bytes,       ///< one_pass_pack, two byte stores an element
  one_pass_words,       ///< one_pass_pack, one 16-bit store an element
};

/// The packer against one of the hand-written baselines.
void register_pair(const std::string& name, std::vector<Binding> bindings,
                   Baseline against = Baseline::zero_filled) {
  auto shared = std::make_shared<std::vector<Binding>>(std::move(bindings));
  benchmark::RegisterBenchmark(
      name.c_str(),
      [shared, against](benchmark::State& state) {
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
                const std::size_t total = image_size(binding);
                if (against == Baseline::one_pass_bytes || against == Baseline::one_pass_words) {
                  auto image = one_pass_pack(binding, total, against == Baseline::one_pass_words);
                  benchmark::DoNotOptimize(image.get());
                } else {
                  auto image =
                      baseline_pack(binding, total, against == Baseline::zero_filled_advised);
                  benchmark::DoNotOptimize(image.data());
                }
              }
            });
      })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3.0);  // several rounds: the first may wait while the kernel compacts memory
}

/// The advised baseline against the plain one on a single slice of `size` bytes: where asking
/// for huge pages starts to pay.
void register_advice_gain(std::uint64_t size) {
  const std::string name = "advice_gain_at_" + std::to_string(size >> 20) + "MiB";
  benchmark::RegisterBenchmark(name.c_str(), [size](benchmark::State& state) {
    const Binding binding = one_slice(size);
    compare(
        state, [&] { benchmark::DoNotOptimize(baseline_pack(binding, size, true).data()); },
        [&] { benchmark::DoNotOptimize(baseline_pack(binding, size, false).data()); });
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
      const auto counter = [&](const char* name) {
        const auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : found->second.value;
      };
      if (run.counters.contains("ratio")) {
        ratios_.push_back({run.run_name.function_name, counter("ratio"), counter("round_ratio_min"),
                           counter("round_ratio_median"), counter("round_ratio_max")});
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf(
        "\nthroughput relative to the baseline (fastest of each, measured alternately; then the "
        "ratio round by round: median, lowest and highest):\n");
    for (const Ratios& r : ratios_) {
      std::printf("  %-36s %.2f   rounds %.2f [%.2f, %.2f]\n", r.name.c_str(), r.fastest, r.median,
                  r.lowest, r.highest);
    }
  }

 private:
  struct Ratios {
    std::string name;
    double fastest;
    double lowest;
    double median;
    double highest;
  };
  std::vector<Ratios> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  // Every image comes fresh from the kernel, as when a tool packs a binding once: otherwise
  // glibc keeps freed images of up to 32 MiB on its heap, already faulted in, for the next round.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  constexpr std::uint64_t kLarge = 256ull << 20;
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--without-huge-pages") {
    // Transparent huge pages off for this process: the advice is then refused by the kernel, and
    // the packer must be no slower than the plain baseline.
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
      std::perror("prctl(PR_SET_THP_DISABLE)");
      return 1;
    }
    argv[1] = argv[0];
    --argc;
    ++argv;
    register_pair("one_256MiB_slice_without_huge_pages", {one_slice(kLarge)});
  } else {
    register_pair("one_256MiB_slice", {one_slice(kLarge)});
    register_pair("one_256MiB_slice_vs_advised", {one_slice(kLarge)},
                  Baseline::zero_filled_advised);
    register_pair("one_256MiB_slice_vs_one_pass", {one_slice(kLarge)}, Baseline::one_pass_bytes);
    register_pair("one_256MiB_slice_vs_one_pass_words", {one_slice(kLarge)},
                  Baseline::one_pass_words);
    register_pair("256MiB_in_4MiB_slices_vs_one_pass", {in_offset_order(kLarge, 64)},
                  Baseline::one_pass_bytes);
    register_pair("65536_slices_of_2_bytes", {many_slices(65536)});
    register_pair("binding_order_bindings", binding_order_bindings());
    register_self_test_run();
    for (const std::uint64_t mib : {2u, 4u, 8u, 16u, 32u, 64u}) {
      register_advice_gain(mib << 20);
    }
  }

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
