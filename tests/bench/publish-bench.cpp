// How much a publication costs next to the one copy of the frame it cannot avoid. A frame in
// steady state should cost four header stores and that copy: the ratio should stay close to 1.

#include "image-capture-filter.h"
#include "obs-double.h"
#include "shared-frame.h"
#include "shm-double.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t frame_sizes[][2] = {{640, 360}, {1920, 1080}};

void baseline_copy(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	std::vector<uint8_t> from((size_t)w * h * 4, 0x42), to(16 + from.size());
	for (auto _ : state) {
		memcpy(to.data() + 16, from.data(), from.size());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)from.size());
}

void publish(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	obs_double::reset();
	shm_double::install();
	image_capture_filter_data filter = {};
	std::vector<uint8_t> pixels((size_t)w * h * 4, 0x42);
	filter.image_data = pixels.data();
	if (!open_shared_memory(&filter, w, h)) {
		state.SkipWithError("open failed");
		return;
	}
	for (auto _ : state) {
		publish_frame(&filter, w, h);
		benchmark::ClobberMemory();
	}
	close_shared_memory(&filter);
	shm_double::uninstall();
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)pixels.size());
}

// Collects the figures to print each publication as a ratio of the plain copy of its size.
class ratio_reporter : public benchmark::ConsoleReporter {
      public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs)
			times[run.benchmark_name()] = run.GetAdjustedRealTime();
	}

	void print_ratios() const
	{
		for (const auto &[name, time] : times) {
			if (name.rfind("publish/", 0) != 0)
				continue;
			auto base = times.find("baseline_copy/" + name.substr(8));
			if (base != times.end() && base->second > 0)
				printf("%s: %.2fx the plain copy\n", name.c_str(), time / base->second);
		}
	}

	std::map<std::string, double> times;
};

} // namespace

BENCHMARK(baseline_copy)->Args({frame_sizes[0][0], frame_sizes[0][1]})->Args({frame_sizes[1][0], frame_sizes[1][1]});
BENCHMARK(publish)->Args({frame_sizes[0][0], frame_sizes[0][1]})->Args({frame_sizes[1][0], frame_sizes[1][1]});

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.print_ratios();
	benchmark::Shutdown();
	return 0;
}
