// What the filter's two processor copies of a frame cost next to plain copies of the same bytes:
// the pack (mapped rows into the packed buffer, with rows exactly a frame row apart and with
// padding behind each row), the publication, and both back to back as video_render makes them.
//
// Each benchmark times its subject and its plain memcpy baseline in turns within the same loop,
// on buffers of their own, by the thread's processor time, and reports the ratio of the two sums
// as the counter "ratio". Paired so
// closely, load from other programs falls on both alike; absolute times would say little.
// scripts/bench.sh runs it with repetitions in random order and reads the "ratio" lines printed
// at the end (the median over the repetitions when repeated).

#include "image-capture-filter.h"
#include "obs-double.h"
#include "shared-frame.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <vector>

namespace {

constexpr int64_t frame_sizes[][2] = {{640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160}};
// Padding behind each mapped row in the padded case: one cache line.
constexpr int64_t row_padding = 64;

// The thread's own processor time: a turn during which the thread was preempted would otherwise
// carry the other program's time slice, which is far longer than a copy.
int64_t thread_cpu_ns()
{
	timespec now;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

size_t frame_bytes(const benchmark::State &state)
{
	return (size_t)state.range(0) * (size_t)state.range(1) * 4u;
}

// Runs subject and baseline once per iteration, in alternating order, and reports the ratio of
// their summed times.
void run_paired(benchmark::State &state, const std::function<void()> &subject, const std::function<void()> &baseline)
{
	int64_t subject_time = 0, baseline_time = 0;
	bool subject_first = true;
	for (auto _ : state) {
		for (int turn = 0; turn < 2; turn++) {
			const bool is_subject = (turn == 0) == subject_first;
			const int64_t start = thread_cpu_ns();
			(is_subject ? subject : baseline)();
			benchmark::ClobberMemory();
			(is_subject ? subject_time : baseline_time) += thread_cpu_ns() - start;
		}
		subject_first = !subject_first;
	}
	if (baseline_time > 0)
		state.counters["ratio"] = (double)subject_time / (double)baseline_time;
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame_bytes(state));
}

struct publisher {
	image_capture_filter_data filter;
	std::vector<uint8_t> pixels;
};

// The platform's own layer, as in OBS: on Linux every publication goes through the descriptor
// into /dev/shm, with the completion mark around it.
bool start_publisher(publisher *pub, uint32_t w, uint32_t h)
{
	obs_double::reset();
	shm_unlink("/qrm_grabber");
	shm_unlink("/qrm_grabber.done");
	pub->filter = {};
	pub->pixels.assign((size_t)w * h * 4u, 0x42);
	pub->filter.image_data = pub->pixels.data();
	return open_shared_memory(&pub->filter, w, h);
}

void stop_publisher(publisher *pub)
{
	close_shared_memory(&pub->filter);
}

// The pack against one plain copy of the frame's bytes.
void pack(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	const uint32_t linesize = w * 4u + (uint32_t)state.range(2);
	std::vector<uint8_t> mapped((size_t)linesize * h, 0x42), packed(frame_bytes(state));
	std::vector<uint8_t> from(frame_bytes(state), 0x42), to(frame_bytes(state));
	run_paired(
	    state, [&] { pack_frame_rows(packed.data(), mapped.data(), linesize, w, h); },
	    [&] { memcpy(to.data(), from.data(), from.size()); });
}

// A publication, the completion mark's writes included, against one plain copy of the frame into
// a region laid out like the real one.
void publish(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	publisher pub;
	if (!start_publisher(&pub, w, h)) {
		state.SkipWithError("open failed");
		return;
	}
	std::vector<uint8_t> from(frame_bytes(state), 0x42), to(16 + from.size());
	run_paired(
	    state, [&] { publish_frame(&pub.filter, w, h); },
	    [&] { memcpy(to.data() + 16, from.data(), from.size()); });
	stop_publisher(&pub);
}

// The filter's two copies of one frame as video_render makes them, pack then publish, against two
// plain copies, the second reading what the first wrote.
void pack_and_publish(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	const uint32_t linesize = w * 4u;
	std::vector<uint8_t> mapped((size_t)linesize * h, 0x42);
	publisher pub;
	if (!start_publisher(&pub, w, h)) {
		state.SkipWithError("open failed");
		return;
	}
	std::vector<uint8_t> from(frame_bytes(state), 0x42), middle(from.size()), to(16 + from.size());
	run_paired(
	    state,
	    [&] {
		    pack_frame_rows(pub.filter.image_data, mapped.data(), linesize, w, h);
		    publish_frame(&pub.filter, w, h);
	    },
	    [&] {
		    memcpy(middle.data(), from.data(), from.size());
		    memcpy(to.data() + 16, middle.data(), middle.size());
	    });
	stop_publisher(&pub);
}

void frame_size_args(benchmark::internal::Benchmark *bench)
{
	for (const auto &size : frame_sizes)
		bench->Args({size[0], size[1]});
}

void padded_frame_size_args(benchmark::internal::Benchmark *bench)
{
	for (const auto &size : frame_sizes) {
		bench->Args({size[0], size[1], 0});
		bench->Args({size[0], size[1], row_padding});
	}
}

// Collects each benchmark's ratio, the median one when repeated, to print them together at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
      public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			auto ratio = run.counters.find("ratio");
			if (run.error_occurred || ratio == run.counters.end())
				continue;
			const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
			if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1))
				ratios[run.run_name.str()] = ratio->second.value;
		}
	}

	// On the reporter's own stream, after its last row, each on a line of its own.
	void print_ratios()
	{
		std::ostream &out = GetOutputStream();
		out << "\n";
		for (const auto &[name, value] : ratios) {
			char text[32];
			snprintf(text, sizeof(text), "%.3f", value);
			const char *baseline =
			    name.rfind("pack_and_publish/", 0) == 0 ? "two_plain_copies" : "plain_copy";
			out << "ratio " << name << " " << baseline << " " << text << "\n";
		}
		out.flush();
	}

	std::map<std::string, double> ratios;
};

} // namespace

BENCHMARK(pack)->Apply(padded_frame_size_args);
BENCHMARK(publish)->Apply(frame_size_args);
BENCHMARK(pack_and_publish)->Apply(frame_size_args);

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.print_ratios();
	benchmark::Shutdown();
	return 0;
}
