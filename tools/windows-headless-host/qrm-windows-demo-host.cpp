// Runs the frame grabber in the real libobs for Windows on a test pattern for a number of video
// frames, so that a reader such as qrm-peek.exe can watch the frames arrive, under Wine:
//
//   qrm-windows-demo-host.exe [--graphics libobs-opengl.dll|libobs-d3d11.dll] [--frames N] [--size WxH]
//
// Run from the run folder's bin\64bit (scripts/win-libobs.sh and the real-libobs tests lay it out).

#include "test-sources.h"
#include "windows-host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct demo_options {
	const char *graphics = "libobs-d3d11.dll";
	unsigned frames = 300;
	uint32_t width = 640;
	uint32_t height = 360;
};

static bool parse_options(int argc, char **argv, demo_options *options)
{
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const bool has_value = i + 1 < argc;
		if (strcmp(arg, "--graphics") == 0 && has_value)
			options->graphics = argv[++i];
		else if (strcmp(arg, "--frames") == 0 && has_value)
			options->frames = (unsigned)strtoul(argv[++i], nullptr, 10);
		else if (strcmp(arg, "--size") == 0 && has_value) {
			if (sscanf(argv[++i], "%ux%u", &options->width, &options->height) != 2)
				return false;
		} else
			return false;
	}
	return options->frames > 0 && options->width >= 2 && options->height >= 2;
}

int main(int argc, char **argv)
{
	demo_options options;
	if (!parse_options(argc, argv, &options)) {
		fprintf(stderr, "usage: %s [--graphics libobs-opengl.dll|libobs-d3d11.dll] [--frames N] [--size WxH]\n",
			argv[0]);
		return 2;
	}
	setvbuf(stdout, nullptr, _IONBF, 0);

	static windows_host host;
	const windows_host_config config = {options.graphics, options.width, options.height, true};
	if (!windows_host_start(&host, &config))
		return 1;

	obs_source_t *pattern =
	    windows_create_source(WIN_COUNTER_ID, "demo pattern", options.width, options.height, false);
	bool ok = pattern && headless_add_filter(pattern, "QRM+ Frame grabber");
	if (ok) {
		headless_show(pattern);
		printf("qrm-windows-demo-host: capturing a %ux%u pattern for %u frames with %s\n", options.width,
		       options.height, options.frames, options.graphics);
		// At 30 frames a second, with room for a slow machine.
		ok = windows_wait_renders(pattern, options.frames, 30000 + (int)options.frames * 1000);
		if (!ok)
			fprintf(stderr, "qrm-windows-demo-host: the pattern was not drawn %u times\n", options.frames);
	}
	if (pattern && !headless_remove_source(pattern, 10000)) {
		fprintf(stderr, "qrm-windows-demo-host: the sources were not destroyed in time\n");
		ok = false;
	}
	for (const windows_log_line &line : windows_log_since(&host, 0))
		if (line.level <= LOG_WARNING)
			fprintf(stderr, "qrm-windows-demo-host: libobs: %s\n", line.text.c_str());

	const long leaked = windows_host_stop(&host);
	if (leaked != 0) {
		fprintf(stderr, "qrm-windows-demo-host: %ld allocations leaked\n", leaked);
		ok = false;
	}
	printf("qrm-windows-demo-host: %s\n", ok ? "done" : "FAILED");
	return ok ? 0 : 1;
}
