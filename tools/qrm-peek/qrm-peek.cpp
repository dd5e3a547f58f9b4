// qrm-peek: shows what the "qrm_grabber" shared frame region holds, from outside the process
// that publishes into it. See docs/reader-contract.md for the layout, the states and the exit
// codes.

#include "peek-watch.h"
#include "png-output.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include <qrm_reader.h>

#ifdef _WIN32
#include <windows.h>
#endif

static const char usage_text[] = "usage: qrm-peek              print the section's state once\n"
				 "       qrm-peek --watch [--seconds N]\n"
				 "                             print frames per second, skipped frame numbers and\n"
				 "                             size once a second, for N seconds or until interrupted\n"
				 "       qrm-peek --png FILE   save the current frame as a PNG\n"
				 "       qrm-peek --version    print the version of this release\n"
				 "exit codes: 0 frame, 1 usage, 2 absent, 3 new, 4 closed, 5 bad header,\n"
				 "            6 section unreadable, 7 PNG not written, 8 no whole frame to save,\n"
				 "            9 standard output not written\n";

static int usage_error(const char *what)
{
	fprintf(stderr, "qrm-peek: %s\n%s", what, usage_text);
	return EXIT_USAGE;
}

static bool parse_seconds(const char *text, unsigned *seconds)
{
	if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 9)
		return false;
	*seconds = (unsigned)strtoul(text, nullptr, 10);
	return *seconds > 0;
}

// Copies the frame that is there now into `pixels`, growing it when the frame grew meanwhile.
static int copy_current_frame(qrm_reader *reader, qrm_frame_header *header, std::vector<uint8_t> *pixels)
{
	for (;;) {
		const int result = qrm_reader_copy_frame(reader, pixels->data(), pixels->size(), header);
		if (result != QRM_READER_BUFFER_TOO_SMALL)
			return result;
		pixels->resize((size_t)header->stride * header->height);
	}
}

static int peek_once(const char *png_path)
{
	qrm_reader *reader = qrm_reader_create(0);
	if (!reader) {
		fprintf(stderr, "qrm-peek: out of memory\n");
		return EXIT_UNREADABLE;
	}

	qrm_frame_header header = {};
	std::vector<uint8_t> pixels;
	int state = qrm_reader_poll(reader, &header);
	// Refused before the copy, which for such a frame would take gigabytes for nothing.
	const bool png_too_large = png_path && state == QRM_READER_FRAME && !png_fits(header.width, header.height);
	if (png_path && state == QRM_READER_FRAME && !png_too_large) {
		pixels.resize((size_t)header.stride * header.height);
		state = copy_current_frame(reader, &header, &pixels);
	}
	const std::string why = qrm_reader_reason(reader);
	qrm_reader_destroy(reader);

	switch (state) {
	case QRM_READER_ABSENT:
		printf("absent: %s\n", why.c_str());
		return EXIT_ABSENT;
	case QRM_READER_UNREADABLE:
		fprintf(stderr, "qrm-peek: %s\n", why.c_str());
		return EXIT_UNREADABLE;
	case QRM_READER_NEW:
		printf("new, no frame yet\n");
		return EXIT_NEW;
	case QRM_READER_CLOSED:
		printf("closed\n");
		return EXIT_CLOSED;
	case QRM_READER_FRAME:
		break;
	case QRM_READER_TIMEOUT:
		// Only a copy gives this: half a frame is never saved, whatever state the header shows.
		fprintf(stderr, "qrm-peek: no whole frame to save: %s\n", why.c_str());
		return EXIT_NO_WHOLE_FRAME;
	default:
		printf("bad header: %s\n", why.c_str());
		return EXIT_BAD_HEADER;
	}

	printf("frame %ux%u stride %u #%u\n", header.width, header.height, header.stride, header.frame_number);
	if (png_too_large) {
		fprintf(stderr, "qrm-peek: a %ux%u frame is too large for a PNG; %s not written\n", header.width,
			header.height, png_path);
		return EXIT_PNG_FAILED;
	}
	if (png_path) {
		if (!save_png(png_path, header.width, header.height, pixels.data())) {
			fprintf(stderr, "qrm-peek: cannot write %s: %s\n", png_path, strerror(errno));
			return EXIT_PNG_FAILED;
		}
		printf("saved to %s\n", png_path);
	}
	return EXIT_FRAME;
}

static int peek_main(int argc, char **argv)
{
	bool watch = false;
	unsigned seconds = 0;
	const char *png_path = nullptr;

	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
			fputs(usage_text, stdout);
			return EXIT_FRAME;
		} else if (strcmp(arg, "--version") == 0) {
			// The release's version, the one the packages, the installer and Apps show; the DLL's
			// version resource and the filter's panel keep texts of their own.
			printf("qrm-peek %s\n", QRM_VERSION);
			return EXIT_FRAME;
		} else if (strcmp(arg, "--watch") == 0) {
			watch = true;
		} else if (strcmp(arg, "--seconds") == 0) {
			if (i + 1 >= argc || !parse_seconds(argv[i + 1], &seconds))
				return usage_error("--seconds takes a whole number of seconds, at least 1");
			i++;
		} else if (strcmp(arg, "--png") == 0) {
			// An option there was meant as one: `--png --watch` would save into a file named --watch.
			if (i + 1 >= argc || !*argv[i + 1] || argv[i + 1][0] == '-')
				return usage_error("--png takes a file name (one that starts with - as ./-name)");
			png_path = argv[++i];
		} else {
			char what[300];
			snprintf(what, sizeof(what), "unknown argument %s", arg);
			return usage_error(what);
		}
	}

	if (seconds > 0 && !watch)
		return usage_error("--seconds goes with --watch");
	if (watch && png_path)
		return usage_error("--watch and --png cannot be combined");

	if (!watch)
		return peek_once(png_path);

#ifdef _WIN32
	// Sleep's default granularity of about 16 ms would miss frames of a 60 fps source.
	timeBeginPeriod(1);
#endif
	const int code = watch_region(seconds);
#ifdef _WIN32
	timeEndPeriod(1);
#endif
	return code;
}

#ifdef _WIN32
// The arguments in UTF-8, as the rest of the program and stb's file opening take them.
int wmain(int argc, wchar_t **wargv)
{
	std::vector<std::vector<char>> storage(argc);
	std::vector<char *> argv(argc + 1, nullptr);
	for (int i = 0; i < argc; i++) {
		const int bytes = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
		storage[i].resize(bytes > 0 ? bytes : 1, '\0');
		if (bytes > 0)
			WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, storage[i].data(), bytes, nullptr, nullptr);
		argv[i] = storage[i].data();
	}
	return checked_output(peek_main(argc, argv.data()));
}
#else
int main(int argc, char **argv)
{
	return checked_output(peek_main(argc, argv));
}
#endif
