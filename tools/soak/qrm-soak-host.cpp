// The plug-in in a real headless libobs for a soak: a counter pattern with the filter on it, and,
// drawn from a seed, every few frames one of: a resize (odd widths, 1 x 1, one 3840 x 2160
// stretch), hiding the source, removing and adding the filter again, adding or removing a
// second, inert instance.
//
//   qrm-soak-host --seconds N [--seed S] [--size WxH] [--no-ops] [--starve-render CPU] [--plugin PATH]
//                 [--verbose]
//
// --starve-render CPU puts the thread that draws the pattern and runs the filter (libobs's
// graphics thread, which writes the frame and its completion mark) at SCHED_IDLE on that CPU
// alone, once it has drawn: beside a busy process on the same CPU it runs only when nothing else
// wants it, and is stopped for long stretches in the middle of any write, as a publisher in a
// container whose CPU share is used up. It prints "soak-host: starved thread T (NAME) on cpu C".
//
// Prints "soak-host: ready at T" once the first frame is drawn (T: the wall clock in
// milliseconds, as `date +%s%3N` gives it), one line per operation, and at the end
// "soak-host: frames F size-changes C readds R inert-adds I leaked L". Exits 0 when libobs's
// allocator holds nothing after shutdown.

#include "headless-host.h"
#include "image-capture-filter.h"
#include "pattern-sources.h"

#include <atomic>
#include <chrono>
#include <errno.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>

namespace {

struct soak_options {
	double seconds = 30.0;
	uint64_t seed = 1;
	uint32_t width = 320;
	uint32_t height = 180;
	bool ops = true;
	const char *plugin_path = QRM_PLUGIN_PATH;
	bool verbose = false;
	int starve_cpu = -1;
};

struct frame_size {
	uint32_t width;
	uint32_t height;
};

const frame_size sizes[] = {
    {320, 180}, {641, 359}, {1, 1}, {2, 3}, {17, 1}, {1, 17}, {333, 77}, {640, 360}, {1279, 721}, {3, 2},
};
const frame_size stretch = {3840, 2160};

// Frames published by filters that are gone: each instance's frame_count as it is destroyed.
std::atomic<uint64_t> published_by_gone{0};

void on_filter_destroy(void *, calldata_t *params)
{
	auto *filter = static_cast<obs_source_t *>(calldata_ptr(params, "source"));
	auto *record = filter ? static_cast<image_capture_filter_data *>(obs_obj_get_data(filter)) : nullptr;
	if (record && record->is_primary)
		published_by_gone += record->frame_count;
}

std::atomic<bool> destroyed_flag{false};

void on_destroyed(void *, calldata_t *)
{
	destroyed_flag = true;
}

obs_source_t *add_filter(obs_source_t *pattern, const char *name)
{
	obs_source_t *filter = headless_add_filter(pattern, name);
	if (filter)
		signal_handler_connect(obs_source_get_signal_handler(filter), "destroy", on_filter_destroy, nullptr);
	return filter;
}

// Takes the filter off the source and waits until libobs has destroyed it, so that the next
// instance finds the claim free again.
bool remove_filter(obs_source_t *pattern, obs_source_t *filter)
{
	destroyed_flag = false;
	signal_handler_connect(obs_source_get_signal_handler(filter), "destroy", on_destroyed, nullptr);
	obs_source_filter_remove(pattern, filter);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!destroyed_flag) {
		obs_wait_for_destroy_queue();
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	obs_wait_for_destroy_queue();
	return true;
}

uint64_t live_frames(obs_source_t *filter)
{
	if (!filter)
		return 0;
	obs_enter_graphics();
	auto *record = static_cast<image_capture_filter_data *>(obs_obj_get_data(filter));
	const uint64_t frames = record && record->is_primary ? record->frame_count : 0;
	obs_leave_graphics();
	return frames;
}

bool parse_options(int argc, char **argv, soak_options *o)
{
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const bool has_value = i + 1 < argc;
		if (strcmp(arg, "--seconds") == 0 && has_value)
			o->seconds = atof(argv[++i]);
		else if (strcmp(arg, "--seed") == 0 && has_value)
			o->seed = strtoull(argv[++i], nullptr, 10);
		else if (strcmp(arg, "--size") == 0 && has_value) {
			if (sscanf(argv[++i], "%ux%u", &o->width, &o->height) != 2)
				return false;
		} else if (strcmp(arg, "--no-ops") == 0) {
			o->ops = false;
		} else if (strcmp(arg, "--starve-render") == 0 && has_value) {
			char *end;
			const long cpu = strtol(argv[++i], &end, 10);
			if (*end || end == argv[i] || cpu < 0 || cpu >= CPU_SETSIZE)
				return false;
			o->starve_cpu = (int)cpu;
		} else if (strcmp(arg, "--plugin") == 0 && has_value)
			o->plugin_path = argv[++i];
		else if (strcmp(arg, "--verbose") == 0)
			o->verbose = true;
		else
			return false;
	}
	return o->seconds > 0.0 && o->width >= 1 && o->height >= 1;
}

std::atomic<bool> stop_requested{false};

void request_stop(int)
{
	stop_requested = true;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	va_list va;
	va_start(va, fmt);
	printf("soak-host: ");
	vprintf(fmt, va);
	printf("\n");
	fflush(stdout);
	va_end(va);
}

// The thread's name as the kernel keeps it (libobs names its graphics thread).
std::string thread_name(int tid)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/task/%d/comm", tid);
	char name[64] = "";
	if (FILE *f = fopen(path, "r")) {
		if (!fgets(name, sizeof(name), f))
			name[0] = '\0';
		fclose(f);
	}
	name[strcspn(name, "\n")] = '\0';
	return name;
}

// SCHED_IDLE and one CPU for the thread that renders the pattern and runs the filter on it.
bool starve_render_thread(obs_source_t *pattern, int cpu)
{
	const int tid = headless_pattern_render_thread(pattern);
	if (tid <= 0) {
		fprintf(stderr, "soak-host: no render thread to starve\n");
		return false;
	}
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	const sched_param idle = {0};
	if (sched_setaffinity(tid, sizeof(one), &one) != 0 || sched_setscheduler(tid, SCHED_IDLE, &idle) != 0) {
		fprintf(stderr, "soak-host: cannot starve thread %d on cpu %d: %s\n", tid, cpu, strerror(errno));
		return false;
	}
	say("starved thread %d (%s) on cpu %d", tid, thread_name(tid).c_str(), cpu);
	return true;
}

struct soak_state {
	obs_source_t *pattern;
	obs_source_t *filter;
	obs_source_t *inert;
	frame_size size;
	bool hidden;
	bool stretched;
	unsigned size_changes;
	unsigned readds;
	unsigned inert_adds;
};

bool resize(soak_state *s, frame_size to)
{
	if (to.width == s->size.width && to.height == s->size.height && !s->hidden)
		return true;
	s->size_changes += !s->hidden;
	s->size = to;
	s->hidden = false;
	headless_pattern_set_size(s->pattern, to.width, to.height);
	say("op resize %ux%u", to.width, to.height);
	return true;
}

bool one_op(soak_state *s, std::mt19937_64 &draw, bool stretch_now)
{
	if (stretch_now) {
		s->stretched = true;
		return resize(s, stretch);
	}
	const uint32_t roll = (uint32_t)(draw() % 100);
	if (roll < 55)
		return resize(s, sizes[draw() % (sizeof(sizes) / sizeof(sizes[0]))]);
	if (roll < 65) {
		s->hidden = true;
		headless_pattern_set_size(s->pattern, 0, 0);
		say("op hide");
		return true;
	}
	if (roll < 85) {
		say("op re-add the filter");
		s->readds++;
		if (!remove_filter(s->pattern, s->filter))
			return false;
		s->filter = add_filter(s->pattern, "QRM+ Frame grabber");
		return s->filter != nullptr;
	}
	if (!s->inert) {
		say("op add an inert instance");
		s->inert_adds++;
		s->inert = add_filter(s->pattern, "second QRM+ Frame grabber");
		return s->inert != nullptr;
	}
	say("op remove the inert instance");
	const bool removed = remove_filter(s->pattern, s->inert);
	s->inert = nullptr;
	return removed;
}

} // namespace

int main(int argc, char **argv)
{
	soak_options options;
	if (!parse_options(argc, argv, &options)) {
		fprintf(
		    stderr,
		    "usage: %s --seconds N [--seed S] [--size WxH] [--no-ops] [--starve-render CPU] [--plugin PATH] "
		    "[--verbose]\n",
		    argv[0]);
		return 2;
	}
	signal(SIGINT, request_stop);
	signal(SIGTERM, request_stop);

	static headless_host host;
	const headless_host_config config = {options.plugin_path, 320, 180, options.verbose};
	if (!headless_host_start(&host, &config))
		return 1;

	soak_state s = {};
	s.size = {options.width, options.height};
	s.pattern = headless_create_counter_pattern("soak pattern", options.width, options.height);
	s.filter = s.pattern ? add_filter(s.pattern, "QRM+ Frame grabber") : nullptr;
	bool ok = s.filter != nullptr;
	if (ok) {
		headless_show(s.pattern);
		ok = headless_wait_renders(s.pattern, 1, 30000);
	}
	if (!ok)
		fprintf(stderr, "soak-host: the pattern never rendered\n");
	else if (options.starve_cpu >= 0)
		ok = starve_render_thread(s.pattern, options.starve_cpu);
	if (ok)
		say("ready at %lld", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
					 std::chrono::system_clock::now().time_since_epoch())
					 .count());

	std::mt19937_64 draw(options.seed);
	const auto start = std::chrono::steady_clock::now();
	const auto until = start + std::chrono::duration<double>(options.seconds);
	// One 4K stretch, somewhere in the first two thirds of the run, for a second at most.
	const double stretch_at = options.seconds * (double)(draw() % 67) / 100.0;
	while (ok && !stop_requested && std::chrono::steady_clock::now() < until) {
		// A few frames at 30 fps between two operations.
		std::this_thread::sleep_for(std::chrono::milliseconds(60 + draw() % 340));
		if (!options.ops)
			continue;
		const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		const bool stretch_now = !s.stretched && now >= stretch_at;
		ok = one_op(&s, draw, stretch_now);
		if (stretch_now) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1000));
			ok = ok && resize(&s, sizes[0]);
		}
	}

	const uint64_t frames_before_end = published_by_gone + live_frames(s.filter);
	if (s.pattern && !headless_remove_source(s.pattern, 20000)) {
		fprintf(stderr, "soak-host: the sources were not destroyed in time\n");
		ok = false;
	}
	const uint64_t frames = published_by_gone;
	if (frames < frames_before_end)
		ok = false;
	for (const headless_log_line &line : headless_log_since(&host, 0)) {
		if (line.level <= LOG_WARNING && !options.verbose &&
		    line.text != "QRM+ Frame grabber: Only one instance allowed")
			fprintf(stderr, "soak-host: libobs: %s\n", line.text.c_str());
	}
	const long leaked = headless_host_stop(&host);
	say("frames %llu size-changes %u readds %u inert-adds %u leaked %ld", (unsigned long long)frames,
	    s.size_changes, s.readds, s.inert_adds, leaked);
	return ok && leaked == 0 ? 0 : 1;
}
