// What the frame grabber costs libobs's graphics thread, next to the source alone and next to the
// floor of a synchronous readback. One size per run; the three cases take turns in short phases,
// so that whatever else the machine does meanwhile falls on all three alike.
//
//   qrm-render-bench --plugin PATH --reader PATH [--size WxH] [--rounds N] [--frames N]
//                    [--breakdown]
//
// Prints key=value lines: a "phase" line for each phase as it ends, then a "case" line for each
// case over all its phases (a: the source alone, b: with the frame grabber, c: with the floor
// filter), a "total" line of the grabber's publications over the whole run, and with --breakdown a
// "part" line for each part of the graphics thread's loop. Frame times are libobs's own profiler
// figures for its graphics thread, in microseconds; processor times are this process's (all its
// threads, Mesa's rasteriser threads included) and the reader's, per frame.

#include "floor-filter.h"
#include "headless-host.h"
#include "pattern-sources.h"
#include "reader-client.h"

#include <util/bmem.h>
#include <util/profiler.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

struct bench_options {
	uint32_t width = 640;
	uint32_t height = 360;
	int rounds = 3;
	// Frames measured per case and round.
	int frames = 10;
	const char *plugin_path = nullptr;
	const char *reader_path = nullptr;
	// Also print every part of the graphics thread's loop that libobs's profiler times.
	bool breakdown = false;
};

struct reader_counts {
	unsigned long long copied = 0;
	unsigned long long missed = 0;
	long long last = -1;
	long long cpu_us = 0;
};

// Frame time in microseconds -> number of frames that took it.
using histogram = std::map<uint64_t, uint64_t>;

// The profiler's root for the graphics thread is named after its frame interval; all paths here
// start with this instead.
constexpr const char *graphics_loop = "obs_graphics_thread";

// Every profiler entry under the graphics thread's loop, by its path: graphics_loop for the loop
// itself, graphics_loop + "/output_frame" and so on for its parts.
using profile_times = std::map<std::string, histogram>;

struct case_state {
	const char *name;
	obs_source_t *source;
	profile_times frame_times;
	uint64_t renders = 0;
	unsigned long long publications = 0;
	unsigned long long copied = 0;
	unsigned long long missed = 0;
	uint64_t lagged = 0;
	double seconds = 0.0;
	double cpu_us = 0.0;
	double reader_cpu_us = 0.0;
};

struct snapshot {
	profile_times frame_times;
	uint64_t renders;
	reader_counts reader;
	uint32_t lagged;
	std::chrono::steady_clock::time_point at;
	double cpu_us;
};

bool parse_options(int argc, char **argv, bench_options *options)
{
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const bool has_value = i + 1 < argc;
		if (strcmp(arg, "--size") == 0 && has_value) {
			if (sscanf(argv[++i], "%ux%u", &options->width, &options->height) != 2)
				return false;
		} else if (strcmp(arg, "--rounds") == 0 && has_value) {
			options->rounds = atoi(argv[++i]);
		} else if (strcmp(arg, "--frames") == 0 && has_value) {
			options->frames = atoi(argv[++i]);
		} else if (strcmp(arg, "--plugin") == 0 && has_value) {
			options->plugin_path = argv[++i];
		} else if (strcmp(arg, "--reader") == 0 && has_value) {
			options->reader_path = argv[++i];
		} else if (strcmp(arg, "--breakdown") == 0) {
			options->breakdown = true;
		} else {
			return false;
		}
	}
	return options->plugin_path && options->reader_path && options->width && options->height &&
	       options->rounds > 0 && options->frames > 0;
}

bool reader_ask(reader_client *reader, reader_counts *counts)
{
	fputs("counts\n", reader->commands);
	fflush(reader->commands);
	char line[128];
	return fgets(line, sizeof(line), reader->answers) &&
	       sscanf(line, "copied %llu missed %llu last %lld cpu_us %lld", &counts->copied, &counts->missed,
		      &counts->last, &counts->cpu_us) == 4;
}

struct profile_walk {
	profile_times *times;
	std::string prefix;
};

bool collect_entry(void *context, profiler_snapshot_entry_t *entry)
{
	auto *walk = static_cast<profile_walk *>(context);
	const std::string path = walk->prefix + profiler_snapshot_entry_name(entry);
	if (walk->prefix.empty() && path.rfind(graphics_loop, 0) != 0)
		return true;
	histogram &times = (*walk->times)[walk->prefix.empty() ? graphics_loop : path];
	profiler_time_entries_t *entries = profiler_snapshot_entry_times(entry);
	for (size_t i = 0; i < entries->num; i++)
		times[entries->array[i].time_delta] += entries->array[i].count;
	profile_walk children = {walk->times, (walk->prefix.empty() ? std::string(graphics_loop) : path) + "/"};
	profiler_snapshot_enumerate_children(entry, collect_entry, &children);
	return true;
}

profile_times graphics_thread_times()
{
	profile_times times;
	profile_walk walk = {&times, ""};
	profiler_snapshot_t *snap = profile_snapshot_create();
	profiler_snapshot_enumerate_roots(snap, collect_entry, &walk);
	profile_snapshot_free(snap);
	return times;
}

bool take_snapshot(obs_source_t *source, reader_client *reader, snapshot *taken)
{
	taken->at = std::chrono::steady_clock::now();
	timespec cpu;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
	taken->cpu_us = (double)cpu.tv_sec * 1e6 + (double)cpu.tv_nsec / 1e3;
	taken->frame_times = graphics_thread_times();
	taken->renders = headless_pattern_renders(source);
	taken->lagged = obs_get_lagged_frames();
	return reader_ask(reader, &taken->reader);
}

uint64_t frame_count(const histogram &times)
{
	uint64_t frames = 0;
	for (const auto &[time, count] : times)
		frames += count;
	return frames;
}

double mean_us(const histogram &times)
{
	double sum = 0.0;
	for (const auto &[time, count] : times)
		sum += (double)time * (double)count;
	const uint64_t frames = frame_count(times);
	return frames ? sum / (double)frames : 0.0;
}

uint64_t percentile_us(const histogram &times, double fraction)
{
	const uint64_t rank = (uint64_t)(fraction * (double)frame_count(times));
	uint64_t seen = 0;
	for (const auto &[time, count] : times) {
		seen += count;
		if (seen > rank)
			return time;
	}
	return 0;
}

histogram difference(const histogram &before, const histogram &after)
{
	histogram added;
	for (const auto &[time, count] : after) {
		auto earlier = before.find(time);
		const uint64_t more = count - (earlier == before.end() ? 0 : earlier->second);
		if (more)
			added[time] = more;
	}
	return added;
}

void add_histogram(histogram *sum, const histogram &more)
{
	for (const auto &[time, count] : more)
		(*sum)[time] += count;
}

void add_phase(case_state *measured, const bench_options &options, int round, const snapshot &before,
	       const snapshot &after)
{
	for (const auto &[path, times] : after.frame_times) {
		auto earlier = before.frame_times.find(path);
		const histogram added =
		    earlier == before.frame_times.end() ? times : difference(earlier->second, times);
		add_histogram(&measured->frame_times[path], added);
		if (path != graphics_loop)
			continue;
		const uint64_t frames = frame_count(added);
		const double cpu_us = after.cpu_us - before.cpu_us;
		const double reader_cpu_us = (double)(after.reader.cpu_us - before.reader.cpu_us);
		printf("phase case=%s size=%ux%u round=%d frames=%llu median_us=%llu cpu_us=%.0f reader_cpu_us=%.0f\n",
		       measured->name, options.width, options.height, round, (unsigned long long)frames,
		       (unsigned long long)percentile_us(added, 0.5), frames ? cpu_us / (double)frames : 0.0,
		       frames ? reader_cpu_us / (double)frames : 0.0);
		measured->cpu_us += cpu_us;
		measured->reader_cpu_us += reader_cpu_us;
	}
	measured->renders += after.renders - before.renders;
	if (after.reader.last >= 0 && before.reader.last >= 0)
		measured->publications += (unsigned long long)(after.reader.last - before.reader.last);
	measured->copied += after.reader.copied - before.reader.copied;
	measured->missed += after.reader.missed - before.reader.missed;
	measured->lagged += after.lagged - before.lagged;
	measured->seconds += std::chrono::duration<double>(after.at - before.at).count();
}

// An active raw output makes libobs read the canvas back every frame, as it does while recording
// or streaming; every frame's drawing is then finished within the graphics thread's own loop.
void on_raw_frame(void *param, video_data *frame)
{
	(void)frame;
	static_cast<std::atomic<uint64_t> *>(param)->fetch_add(1);
}

obs_source_t *create_case_source(const char *name, uint32_t width, uint32_t height, const char *filter_id)
{
	obs_source_t *source = headless_create_texture_pattern(name, width, height);
	if (!source || !filter_id)
		return source;
	obs_source_t *filter = obs_source_create_private(filter_id, name, nullptr);
	if (!filter) {
		obs_source_release(source);
		return nullptr;
	}
	obs_source_filter_add(source, filter);
	obs_source_release(filter);
	return source;
}

void sleep_seconds(double seconds)
{
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Measures whole frames of the case only: the frame in flight when the case is switched in, and
// the one after it, are left out.
bool run_phase(case_state *measured, int round, reader_client *reader, const bench_options &options)
{
	headless_show(measured->source);
	snapshot before, after;
	if (!headless_wait_renders(measured->source, 2, 60000) || !take_snapshot(measured->source, reader, &before))
		return false;
	if (!headless_wait_renders(measured->source, (uint64_t)options.frames, 120000) ||
	    !take_snapshot(measured->source, reader, &after))
		return false;
	add_phase(measured, options, round, before, after);
	return true;
}

void print_case(const case_state &measured, const bench_options &options)
{
	auto found = measured.frame_times.find(graphics_loop);
	const histogram loop = found == measured.frame_times.end() ? histogram{} : found->second;
	const double frames = (double)frame_count(loop);
	printf("case=%s size=%ux%u frames=%.0f mean_us=%.1f median_us=%llu p90_us=%llu cpu_us=%.0f "
	       "reader_cpu_us=%.0f renders=%llu publications=%llu copied=%llu missed=%llu lagged=%llu seconds=%.2f\n",
	       measured.name, options.width, options.height, frames, mean_us(loop),
	       (unsigned long long)percentile_us(loop, 0.5), (unsigned long long)percentile_us(loop, 0.9),
	       frames ? measured.cpu_us / frames : 0.0, frames ? measured.reader_cpu_us / frames : 0.0,
	       (unsigned long long)measured.renders, measured.publications, measured.copied, measured.missed,
	       (unsigned long long)measured.lagged, measured.seconds);
	if (!options.breakdown)
		return;
	for (const auto &[path, times] : measured.frame_times)
		printf("part case=%s calls=%llu mean_us=%.1f median_us=%llu path=%s\n", measured.name,
		       (unsigned long long)frame_count(times), mean_us(times),
		       (unsigned long long)percentile_us(times, 0.5), path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	bench_options options;
	if (!parse_options(argc, argv, &options)) {
		fprintf(stderr,
			"usage: %s --plugin PATH --reader PATH [--size WxH] [--rounds N] [--frames N] [--breakdown]\n",
			argv[0]);
		return 2;
	}

	// Before libobs starts: the graphics thread registers its loop with the profiler as it starts.
	profiler_start();
	static headless_host host;
	const headless_host_config config = {options.plugin_path, options.width, options.height, false};
	if (!headless_host_start(&host, &config))
		return 1;
	bench_register_floor_filter();

	case_state cases[3] = {
	    {"a", create_case_source("alone", options.width, options.height, nullptr), {}},
	    {"b", create_case_source("grabber", options.width, options.height, "image_capture_filter"), {}},
	    {"c", create_case_source("floor", options.width, options.height, BENCH_FLOOR_FILTER_ID), {}},
	};
	bool ok = cases[0].source && cases[1].source && cases[2].source;

	std::atomic<uint64_t> raw_frames{0};
	obs_add_raw_video_callback(nullptr, on_raw_frame, &raw_frames);

	reader_client reader;
	ok = ok && reader_start(&reader, options.reader_path);

	// One unmeasured turn each: the grabber's region exists before the reader is first asked, and
	// every case has made its textures and surfaces.
	for (case_state &warm : cases) {
		if (!ok)
			break;
		headless_show(warm.source);
		ok = headless_wait_renders(warm.source, 5, 30000);
	}

	// The order turns round every round, so that no case always follows the same one.
	for (int round = 0; ok && round < options.rounds; round++) {
		for (int i = 0; ok && i < 3; i++)
			ok = run_phase(&cases[round % 2 ? 2 - i : i], round, &reader, options);
	}
	if (!ok)
		fprintf(stderr, "qrm-render-bench: a case did not render or the reader did not answer\n");

	// With nothing shown, every frame the grabber rendered has been published or never will be;
	// frame numbers start at 0 with its first. The reader is given a few seconds to see the last.
	reader_counts total;
	headless_show(nullptr);
	bool all_published = false;
	for (int wait = 0; ok && !all_published && wait < 50; wait++) {
		sleep_seconds(0.1);
		ok = reader_ask(&reader, &total);
		all_published = total.last + 1 == (long long)headless_pattern_renders(cases[1].source);
	}

	if (reader.pid >= 0 && !reader_stop(&reader))
		ok = false;
	obs_remove_raw_video_callback(on_raw_frame, &raw_frames);

	if (ok) {
		for (const case_state &measured : cases)
			print_case(measured, options);
		printf("total size=%ux%u renders=%llu publications=%lld copied=%llu missed=%llu\n", options.width,
		       options.height, (unsigned long long)headless_pattern_renders(cases[1].source), total.last + 1,
		       total.copied, total.missed);
		if (!all_published) {
			fprintf(stderr, "qrm-render-bench: the grabber did not publish every frame it rendered\n");
			ok = false;
		}
	}

	headless_show(nullptr);
	for (case_state &measured : cases) {
		if (measured.source && !headless_remove_source(measured.source, 10000))
			ok = false;
	}
	for (const headless_log_line &line : headless_log_since(&host, 0)) {
		if (line.level <= LOG_ERROR)
			fprintf(stderr, "qrm-render-bench: libobs: %s\n", line.text.c_str());
	}
	// The profiler's records come from libobs's allocator too: counted once they are freed.
	headless_host_stop(&host);
	profiler_stop();
	profiler_free();
	const long leaked = bnum_allocs();
	if (leaked != 0) {
		fprintf(stderr, "qrm-render-bench: %ld allocations leaked\n", leaked);
		ok = false;
	}
	return ok ? 0 : 1;
}
