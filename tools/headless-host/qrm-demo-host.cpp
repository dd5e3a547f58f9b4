// Runs the frame grabber headless on an animated test pattern for a few seconds, so that a reader
// such as qrm-peek can watch the frames arrive in the shared memory region.
//
//   qrm-demo-host [--seconds N] [--size WxH] [--plugin PATH] [--verbose]

#include "headless-host.h"
#include "pattern-sources.h"

#include <atomic>
#include <chrono>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>

struct demo_options {
	double seconds = 5.0;
	uint32_t width = 640;
	uint32_t height = 360;
	const char *plugin_path = QRM_PLUGIN_PATH;
	bool verbose = false;
};

// Written by the signal handler and polled by the capture loop in main, which then goes on to the
// normal shutdown.
static std::atomic<bool> stop_requested{false};

static void request_stop(int signal_number)
{
	(void)signal_number;
	stop_requested = true;
}

// Returns false for an unknown option, for one that lacks its value and for values out of range;
// main then prints the usage and exits with 2.
static bool parse_options(int argc, char **argv, demo_options *options)
{
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const bool has_value = i + 1 < argc;
		if (strcmp(arg, "--seconds") == 0 && has_value) {
			options->seconds = atof(argv[++i]);
		} else if (strcmp(arg, "--size") == 0 && has_value) {
			if (sscanf(argv[++i], "%ux%u", &options->width, &options->height) != 2)
				return false;
		} else if (strcmp(arg, "--plugin") == 0 && has_value) {
			options->plugin_path = argv[++i];
		} else if (strcmp(arg, "--verbose") == 0) {
			options->verbose = true;
		} else {
			return false;
		}
	}
	// atof yields 0 for text that is no number, which fails here. A width of 16 is the least at
	// which the pattern draws its moving bar.
	return options->seconds > 0.0 && options->width >= 16 && options->height >= 2;
}

int main(int argc, char **argv)
{
	demo_options options;
	if (!parse_options(argc, argv, &options)) {
		fprintf(stderr, "usage: %s [--seconds N] [--size WxH] [--plugin PATH] [--verbose]\n", argv[0]);
		return 2;
	}
	signal(SIGINT, request_stop);
	signal(SIGTERM, request_stop);

	// Static storage zeroes the pointers and flags, which have no initialisers of their own.
	static headless_host host;
	const headless_host_config config = {options.plugin_path, options.width, options.height, options.verbose};
	if (!headless_host_start(&host, &config))
		return 1;

	obs_source_t *pattern = headless_create_pattern("demo pattern", options.width, options.height, true);
	bool ok = pattern && headless_add_filter(pattern, "QRM+ Frame grabber");
	if (ok) {
		headless_show(pattern);
		// Waits for the first drawing, so that start-up time does not count towards the frame rate
		// below.
		ok = headless_wait_renders(pattern, 1, 30000);
	}
	if (!ok)
		fprintf(stderr, "qrm-demo-host: the pattern never rendered\n");

	uint64_t first_renders = 0;
	auto started = std::chrono::steady_clock::now();
	if (ok) {
		first_renders = headless_pattern_renders(pattern);
		started = std::chrono::steady_clock::now();
		printf("qrm-demo-host: capturing a %ux%u pattern for %.1f s\n", options.width, options.height,
		       options.seconds);
		// Lets a reader behind a pipe see the line while the capture is still running.
		fflush(stdout);

		const auto until = started + std::chrono::duration<double>(options.seconds);
		while (!stop_requested && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}

	if (ok) {
		// Measured rather than taken from the options, because a signal can end the capture early.
		const double elapsed =
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
		const uint64_t frames = headless_pattern_renders(pattern) - first_renders;
		printf("qrm-demo-host: %llu frames rendered in %.1f s (%.1f fps)\n", (unsigned long long)frames,
		       elapsed, elapsed > 0.0 ? (double)frames / elapsed : 0.0);
	}

	// Gives up our reference whether or not the pattern rendered, and has to come before libobs is
	// shut down.
	if (pattern && !headless_remove_source(pattern, 10000)) {
		fprintf(stderr, "qrm-demo-host: the sources were not destroyed in time\n");
		ok = false;
	}
	// Mark 0 covers the log from the very start. Lower levels are more serious, so this prints
	// warnings and errors; with --verbose they have been echoed already.
	for (const headless_log_line &line : headless_log_since(&host, 0)) {
		if (line.level <= LOG_WARNING && !options.verbose)
			fprintf(stderr, "qrm-demo-host: libobs: %s\n", line.text.c_str());
	}

	// Comes last, since the sources and the log both need the host. Leftover allocations turn even
	// a good capture into exit code 1.
	const long leaked = headless_host_stop(&host);
	if (leaked != 0) {
		fprintf(stderr, "qrm-demo-host: %ld allocations leaked\n", leaked);
		ok = false;
	}
	return ok ? 0 : 1;
}
