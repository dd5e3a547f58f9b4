// qrm-peek run as its own process against a section that the test sets up, or that the real
// publisher writes.

#include "shared-frame-fixture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb_image.h>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

namespace {

struct peek_run {
	int exit_code;
	std::string output;
};

std::string peek_command()
{
#ifdef _WIN32
	// The build's own path, as Wine's drive Z: shows the host's file system.
	std::string path = std::string("Z:") + QRM_PEEK_PATH;
	for (char &ch : path)
		if (ch == '/')
			ch = '\\';
	return path;
#else
	return std::string("'") + QRM_PEEK_PATH + "'";
#endif
}

// Runs qrm-peek with `args`, handing each line of its output (stdout and stderr) to `on_line`
// as it comes. `prefix` goes in front of the command, such as a time limit; `redirect` says which
// of its outputs are read.
template <typename on_line_fn>
peek_run run_peek(const std::string &args, on_line_fn on_line, const std::string &prefix = "",
		  const std::string &redirect = "2>&1")
{
	const std::string command = prefix + peek_command() + " " + args + " " + redirect;
#ifdef _WIN32
	FILE *pipe = _popen(command.c_str(), "r");
#else
	FILE *pipe = popen(command.c_str(), "r");
#endif
	if (!pipe)
		return {-1, "could not start " + command};

	peek_run run = {-1, ""};
	char line[512];
	while (fgets(line, sizeof(line), pipe)) {
		run.output += line;
		on_line(run.output);
	}
#ifdef _WIN32
	run.exit_code = _pclose(pipe);
#else
	const int status = pclose(pipe);
	run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
	return run;
}

peek_run run_peek(const std::string &args)
{
	return run_peek(args, [](const std::string &) {});
}

constexpr uint32_t closed = 0xFFFFFFFFu;
// A whole number of pages, so that on Windows too the section's end is where a read would fault.
constexpr uint32_t section_size = 8192;

struct header_case {
	const char *name;
	// No section at all when false.
	bool section;
	uint32_t header[4];
	int exit_code;
	const char *output;
};

void PrintTo(const header_case &c, std::ostream *os)
{
	*os << c.name;
}

class PeekTest : public SharedFrameTest {
      protected:
	void TearDown() override
	{
		probe_release(&section);
		remove(png_file);
		SharedFrameTest::TearDown();
	}

	void plant(const uint32_t (&header)[4], uint32_t size = section_size)
	{
		ASSERT_TRUE(probe_create(&section, size, 0));
		for (int i = 0; i < 4; i++)
			probe_put_u32(&section, 4u * i, header[i]);
	}

	bool png_exists()
	{
		FILE *file = fopen(png_file, "rb");
		if (file)
			fclose(file);
		return file != nullptr;
	}

	// The test's own hold on a section it set up, standing in for a publisher.
	section_probe section = {};
	const char *png_file = "qrm-peek-test.png";
};

class PeekState : public PeekTest, public ::testing::WithParamInterface<header_case> {};

TEST_P(PeekState, PrintsTheStateOnceAndExitsWithItsCode)
{
	const header_case &c = GetParam();
	if (c.section)
		plant(c.header);

	const peek_run run = run_peek("");

	EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
	EXPECT_EQ(run.output.rfind(c.output, 0), 0u) << run.output;
}

const header_case state_rows[] = {
    {"absent", false, {}, 2, "absent"},
    {"new", true, {0, 0, 0, 0}, 3, "new, no frame yet\n"},
    {"frame", true, {3, 2, 12, 7}, 0, "frame 3x2 stride 12 #7\n"},
    {"frame_filling_the_section", true, {2044, 1, 8176, 1}, 0, "frame 2044x1 stride 8176 #1\n"},
    {"closed", true, {closed, closed, closed, 0}, 4, "closed\n"},
};
INSTANTIATE_TEST_SUITE_P(States, PeekState, ::testing::ValuesIn(state_rows), row_name);

// A header that no publisher writes: qrm-peek says so and reads no pixel.
const header_case hostile_rows[] = {
    {"stride_not_width_times_4", true, {3, 2, 10, 7}, 5, "bad header: stride 10 is not width 3 x 4"},
    {"stride_that_wrapped", true, {0x40000001u, 1, 4, 0}, 5, "bad header: stride 4 is not width 1073741825 x 4"},
    // Its pixel block alone would fit; with the header in front it ends 4 bytes too late.
    {"four_bytes_beyond_the_section",
     true,
     {2045, 1, 8180, 0},
     5,
     "bad header: a 2045x1 frame needs 8196 bytes, the region holds 8192"},
    {"far_beyond_the_section", true, {65535, 65535, 262140, 0}, 5, "bad header: a 65535x65535 frame"},
    {"no_width", true, {0, 5, 0, 0}, 5, "bad header: no frame can measure 0x5"},
    {"closed_mark_with_a_number", true, {closed, closed, closed, 3}, 5, "bad header"},
};
INSTANTIATE_TEST_SUITE_P(HostileHeaders, PeekState, ::testing::ValuesIn(hostile_rows), row_name);

TEST_F(PeekTest, SeesThePublishersFrameAndNoSectionAfterItCloses)
{
	make_frame(3, 2, 0x05);
	filter.frame_count = 41;
	ASSERT_TRUE(publish_frame(&filter, 3, 2));

	const peek_run open_run = run_peek("");
	close_shared_memory(&filter);
	const peek_run closed_run = run_peek("");

	EXPECT_EQ(open_run.exit_code, 0) << open_run.output;
	EXPECT_EQ(open_run.output, "frame 3x2 stride 12 #41\n");
	EXPECT_EQ(closed_run.exit_code, 2) << closed_run.output;
	EXPECT_EQ(closed_run.output, "absent: no shared memory named qrm_grabber\n");
}

#ifndef _WIN32
// Objects that no publisher makes, put under the name by hand. The large ones are sparse, so
// that a header claiming terabytes costs no memory.
enum class object_kind { fifo, sparse };

struct object_case {
	const char *name;
	object_kind kind;
	uint64_t size;
	uint32_t header[4];
	const char *args;
	int exit_code;
	const char *says;
};

void PrintTo(const object_case &c, std::ostream *os)
{
	*os << c.name;
}

class PeekForeignObject : public PeekTest, public ::testing::WithParamInterface<object_case> {
      protected:
	void TearDown() override
	{
		if (descriptor >= 0)
			close(descriptor);
		PeekTest::TearDown();
	}

	void put(const object_case &c)
	{
		if (c.kind == object_kind::fifo) {
			ASSERT_EQ(mkfifo("/dev/shm/qrm_grabber", 0600), 0) << strerror(errno);
			return;
		}
		descriptor = shm_open("/qrm_grabber", O_RDWR | O_CREAT | O_EXCL, 0600);
		ASSERT_GE(descriptor, 0) << strerror(errno);
		ASSERT_EQ(ftruncate(descriptor, (off_t)c.size), 0) << strerror(errno);
		uint8_t bytes[16];
		for (int i = 0; i < 4; i++)
			for (int b = 0; b < 4; b++)
				bytes[4 * i + b] = (uint8_t)(c.header[i] >> (8 * b));
		ASSERT_EQ(pwrite(descriptor, bytes, sizeof(bytes), 0), (ssize_t)sizeof(bytes));
	}

	int descriptor = -1;
};

TEST_P(PeekForeignObject, IsRefusedWithoutHangingOrCrashing)
{
	const object_case &c = GetParam();
	put(c);
	const std::string args =
	    std::string(c.args) + (strcmp(c.args, "--png") == 0 ? std::string(" ") + png_file : "");

	// A hang would otherwise last until the test runner's own limit.
	const peek_run run = run_peek(
	    args, [](const std::string &) {}, "timeout 20 ");

	EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
	EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
	EXPECT_FALSE(png_exists());
}

constexpr uint64_t tebibyte = 1ull << 40;
constexpr uint64_t two_gibibytes = 1ull << 31;
const object_case foreign_object_rows[] = {
    {"fifo", object_kind::fifo, 0, {}, "", 6, "is not a regular file"},
    {"fifo_watched", object_kind::fifo, 0, {}, "--watch --seconds 1", 6, "is not a regular file"},
    {"fifo_png", object_kind::fifo, 0, {}, "--png", 6, "is not a regular file"},
    // 16 + 262144 x 4194304 bytes: only a writer other than the plug-in makes such a region.
    {"frame_beyond_32_bits",
     object_kind::sparse,
     tebibyte + 16,
     {65536, 4194304, 262144, 0},
     "",
     5,
     "bad header: a 65536x4194304 frame needs 1099511627792 bytes, more than the format's 32-bit region size"},
    {"frame_beyond_32_bits_png",
     object_kind::sparse,
     tebibyte + 16,
     {65536, 4194304, 262144, 0},
     "--png",
     5,
     "more than the format's 32-bit region size"},
    {"frame_beyond_32_bits_watched",
     object_kind::sparse,
     tebibyte + 16,
     {65536, 4194304, 262144, 0},
     "--watch --seconds 1",
     5,
     "more than the format's 32-bit region size"},
    // Within the format, but (16384 x 4 + 1) x 32768 passes INT_MAX, the PNG writer's limit.
    {"frame_too_large_for_png",
     object_kind::sparse,
     two_gibibytes + 16,
     {16384, 32768, 65536, 0},
     "--png",
     7,
     "a 16384x32768 frame is too large for a PNG"},
};
INSTANTIATE_TEST_SUITE_P(Objects, PeekForeignObject, ::testing::ValuesIn(foreign_object_rows), row_name);

// The plug-in never writes into such an object, so a frame in it is someone else's.
TEST_F(PeekTest, RefusesAnObjectThePluginWouldRefuse)
{
	ASSERT_TRUE(probe_create(&section, section_size, 0, 0644));
	const uint32_t frame[4] = {3, 2, 12, 7};
	for (int i = 0; i < 4; i++)
		probe_put_u32(&section, 4u * i, frame[i]);

	const peek_run run = run_peek("");

	EXPECT_EQ(run.exit_code, 6) << run.output;
	EXPECT_NE(run.output.find("with mode 644"), std::string::npos) << run.output;
}
#endif

TEST_F(PeekTest, PngHoldsTheFrameInRgbaOrder)
{
	plant({3, 2, 12, 4}, 40);
	make_frame(3, 2, 0x11);
	memcpy(section.view + 16, pixels.data(), pixels.size());

	const peek_run run = run_peek(std::string("--png ") + png_file);

	ASSERT_EQ(run.exit_code, 0) << run.output;
	EXPECT_EQ(run.output, std::string("frame 3x2 stride 12 #4\nsaved to ") + png_file + "\n");
	int width = 0, height = 0, channels = 0;
	uint8_t *rgba = stbi_load(png_file, &width, &height, &channels, 4);
	ASSERT_NE(rgba, nullptr) << stbi_failure_reason();
	EXPECT_EQ(width, 3);
	EXPECT_EQ(height, 2);
	std::vector<uint8_t> expected = pixels;
	for (size_t i = 0; i < expected.size(); i += 4)
		std::swap(expected[i], expected[i + 2]);
	EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 24), expected);
	stbi_image_free(rgba);
}

TEST_F(PeekTest, PngIsNotWrittenWithoutAFrame)
{
	plant({closed, closed, closed, 0});

	const peek_run run = run_peek(std::string("--png ") + png_file);

	EXPECT_EQ(run.exit_code, 4) << run.output;
	EXPECT_FALSE(png_exists());
}

TEST_F(PeekTest, PngThatCannotBeWrittenHasItsOwnExitCode)
{
	plant({3, 2, 12, 4});

	const peek_run run = run_peek("--png no-such-directory/frame.png");

	EXPECT_EQ(run.exit_code, 7) << run.output;
	EXPECT_NE(run.output.find("cannot write no-such-directory/frame.png"), std::string::npos) << run.output;
}

#ifndef _WIN32
// Places where opening the file works and writing it does not: the failure shows only in the
// results of the writes and of the close.
struct png_failure_case {
	const char *name;
	// The PNG goes into a directory with a tmpfs of 8 KiB mounted on it, in a mount namespace of
	// qrm-peek's own, which the frame's PNG overflows.
	bool small_filesystem;
	const char *file;
	const char *says;
};

void PrintTo(const png_failure_case &c, std::ostream *os)
{
	*os << c.name;
}

class PeekPngFailure : public PeekTest, public ::testing::WithParamInterface<png_failure_case> {
      protected:
	void TearDown() override
	{
		rmdir(small_directory);
		PeekTest::TearDown();
	}

	// A 64x64 frame of noise, whose PNG takes more than 16 KiB.
	void plant_noise_frame()
	{
		plant({64, 64, 256, 9}, 16 + 64 * 64 * 4);
		uint32_t state = 12345;
		for (uint32_t offset = 16; offset < 16 + 64 * 64 * 4; offset += 4) {
			state = state * 1664525u + 1013904223u;
			probe_put_u32(&section, offset, state);
		}
	}

	// Mounts the small filesystem in a namespace of its own (a user namespace too, so that no
	// root is needed) and lists what the directory holds once qrm-peek is done.
	std::string in_small_filesystem()
	{
		return std::string("unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=8k tmpfs ") +
		       small_directory + " && \"$@\"; code=$?; echo \"left behind: [$(ls -A " + small_directory +
		       ")]\"; exit $code' sh ";
	}

	const char *small_directory = "qrm-peek-small-filesystem";
};

TEST_P(PeekPngFailure, IsReportedAndLeavesNoPartialFile)
{
	const png_failure_case &c = GetParam();
	plant_noise_frame();
	std::string prefix;
	if (c.small_filesystem) {
		ASSERT_EQ(mkdir(small_directory, 0700), 0) << strerror(errno);
		if (system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0)
			GTEST_SKIP() << "no mount namespaces here";
		prefix = in_small_filesystem();
	}

	const peek_run run = run_peek(
	    std::string("--png ") + c.file, [](const std::string &) {}, prefix);

	EXPECT_EQ(run.exit_code, 7) << run.output;
	EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find("saved to"), std::string::npos) << run.output;
	if (c.small_filesystem)
		EXPECT_NE(run.output.find("left behind: []"), std::string::npos) << run.output;
	// Only a partial regular file is removed, never the device written to.
	struct stat device = {};
	EXPECT_TRUE(stat("/dev/full", &device) == 0 && S_ISCHR(device.st_mode));
}

const png_failure_case png_failure_rows[] = {
    {"full_device", false, "/dev/full", "cannot write /dev/full: No space left on device"},
    {"filesystem_that_fills_up", true, "qrm-peek-small-filesystem/frame.png",
     "cannot write qrm-peek-small-filesystem/frame.png: No space left on device"},
};
INSTANTIATE_TEST_SUITE_P(Writes, PeekPngFailure, ::testing::ValuesIn(png_failure_rows), row_name);
#endif

struct usage_case {
	const char *name;
	const char *args;
};

void PrintTo(const usage_case &c, std::ostream *os)
{
	*os << c.name;
}

class PeekUsage : public PeekTest, public ::testing::WithParamInterface<usage_case> {};

TEST_P(PeekUsage, IsRefusedWithTheUsageExitCode)
{
	const peek_run run = run_peek(GetParam().args);

	EXPECT_EQ(run.exit_code, 1) << run.output;
	EXPECT_NE(run.output.find("usage: qrm-peek"), std::string::npos) << run.output;
	// Everything else, the contract and the README, calls it the section.
	EXPECT_EQ(run.output.find("region"), std::string::npos) << run.output;
}

const usage_case usage_rows[] = {
    {"unknown", "--frames"},
    {"seconds_without_watch", "--seconds 2"},
    {"seconds_not_a_number", "--watch --seconds two"},
    {"png_without_file", "--png"},
    // Would save into a file named --watch.
    {"png_followed_by_an_option", "--png --watch"},
    {"png_file_that_looks_like_an_option", "--png -frame.png"},
    {"watch_and_png", "--watch --png x.png"},
};
INSTANTIATE_TEST_SUITE_P(Arguments, PeekUsage, ::testing::ValuesIn(usage_rows), row_name);

// The one place a user reads the release's version from the tools, whatever the arguments beside.
TEST_F(PeekTest, VersionIsTheReleasesWithoutLookingAtTheSection)
{
	for (const char *args : {"--version", "--watch --version"}) {
		const peek_run run = run_peek(args);

		EXPECT_EQ(run.exit_code, 0) << args;
		EXPECT_EQ(run.output, "qrm-peek " QRM_RELEASE_VERSION "\n") << args;
	}
	// On standard output, where a script that asks for it reads it.
#ifdef _WIN32
	const char *without_errors = "2>NUL";
#else
	const char *without_errors = "2>/dev/null";
#endif
	const peek_run run = run_peek(
	    "--version", [](const std::string &) {}, "", without_errors);
	EXPECT_EQ(run.exit_code, 0);
	EXPECT_EQ(run.output, "qrm-peek " QRM_RELEASE_VERSION "\n");
}

#ifndef _WIN32
struct output_failure_case {
	const char *name;
	const char *args;
	bool frame;
};

void PrintTo(const output_failure_case &c, std::ostream *os)
{
	*os << c.name;
}

class PeekOutputFailure : public PeekTest, public ::testing::WithParamInterface<output_failure_case> {};

// A state or a version that never reached standard output is not one a script may go by: every
// mode says so on standard error and exits with a code of its own.
TEST_P(PeekOutputFailure, IsReportedWithItsOwnExitCode)
{
	const output_failure_case &c = GetParam();
	if (c.frame)
		plant({4, 2, 16, 7});

	// Standard error into the pipe read here, then standard output to the full device.
	const peek_run run = run_peek(
	    c.args, [](const std::string &) {}, "", "2>&1 >/dev/full");

	EXPECT_EQ(run.exit_code, 9) << run.output;
	EXPECT_EQ(run.output, "qrm-peek: cannot write to standard output: No space left on device\n");
}

const output_failure_case output_failure_rows[] = {
    {"version", "--version", false},
    {"help", "--help", false},
    {"absent", "", false},
    {"frame", "", true},
    {"png", "--png qrm-peek-test.png", true},
    {"watch", "--watch --seconds 2", true},
    {"watch_absent", "--watch --seconds 1", false},
};
INSTANTIATE_TEST_SUITE_P(Modes, PeekOutputFailure, ::testing::ValuesIn(output_failure_rows), row_name);
#endif

struct watch_case {
	const char *name;
	// No section at all when false.
	bool section;
	uint32_t header[4];
	// Written over the header once the first second's line is out, for a second second.
	bool changes;
	uint32_t header_later[4];
	int exit_code;
	const char *output;
};

void PrintTo(const watch_case &c, std::ostream *os)
{
	*os << c.name;
}

class PeekWatchState : public PeekTest, public ::testing::WithParamInterface<watch_case> {};

TEST_P(PeekWatchState, ReportsTheStateEverySecond)
{
	const watch_case &c = GetParam();
	if (c.section)
		plant(c.header);

	const peek_run run =
	    run_peek(c.changes ? "--watch --seconds 2" : "--watch --seconds 1", [&](const std::string &output) {
		    if (c.changes && output.rfind("1s: ", 0) == 0 && output.find("2s: ") == std::string::npos)
			    for (int i = 0; i < 4; i++)
				    probe_put_u32(&section, 4u * i, c.header_later[i]);
	    });

	EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
	EXPECT_EQ(run.output, c.output);
}

// What --watch says once, under its first `absent` line.
#define ABSENT_HINT_COMMON                                                                                             \
	"    nothing publishes qrm_grabber: check that OBS runs, with the QRM+ Frame grabber filter on a\n"            \
	"    source that is shown (in the current scene or a preview)\n"
#ifdef _WIN32
#define ABSENT_HINT ABSENT_HINT_COMMON
#else
#define ABSENT_HINT                                                                                                    \
	ABSENT_HINT_COMMON                                                                                             \
	"    OBS from Flathub shares it only after: flatpak override --user --device=shm com.obsproject.Studio\n"
#endif

const watch_case watch_rows[] = {
    {"absent", false, {}, false, {}, 2, "1s: absent\n" ABSENT_HINT},
    {"new", true, {0, 0, 0, 0}, false, {}, 3, "1s: new, no frame yet\n"},
    {"unchanging_frame", true, {3, 2, 12, 7}, false, {}, 0, "1s: frame 3x2 stride 12, 0 fps, 0 skipped\n"},
    {"closed", true, {closed, closed, closed, 0}, false, {}, 4, "1s: closed\n"},
    // A frame seen at any time makes the result, whatever state the watch ends in.
    {"frame_then_closed",
     true,
     {3, 2, 12, 7},
     true,
     {closed, closed, closed, 0},
     0,
     "1s: frame 3x2 stride 12, 0 fps, 0 skipped\n2s: closed\n"},
    {"frame_then_new",
     true,
     {3, 2, 12, 7},
     true,
     {0, 0, 0, 0},
     0,
     "1s: frame 3x2 stride 12, 0 fps, 0 skipped\n2s: new, no frame yet\n"},
};
INSTANTIATE_TEST_SUITE_P(States, PeekWatchState, ::testing::ValuesIn(watch_rows), row_name);

// The hint is said once, not under every `absent` line of a long watch.
TEST_F(PeekTest, WatchSaysWhatToCheckOnlyUnderTheFirstAbsentLine)
{
	const peek_run run = run_peek("--watch --seconds 3");
	EXPECT_EQ(run.exit_code, 2) << run.output;
	EXPECT_EQ(run.output, "1s: absent\n" ABSENT_HINT "2s: absent\n3s: absent\n");
}

// Another state says no hint: it is about a section nobody publishes.
TEST_F(PeekTest, WatchGivesNoHintWhileASectionIsThere)
{
	const uint32_t header[4] = {0, 0, 0, 0};
	plant(header);
	const peek_run run = run_peek("--watch --seconds 2");
	EXPECT_EQ(run.exit_code, 3) << run.output;
	EXPECT_EQ(run.output, "1s: new, no frame yet\n2s: new, no frame yet\n");
}

#ifndef _WIN32
// A watch without --seconds ends only by a signal, and must still end with the state's code.
struct interrupt_case {
	const char *name;
	int signal_number;
	bool section;
	uint32_t header[4];
	int exit_code;
	const char *first_line;
};

void PrintTo(const interrupt_case &c, std::ostream *os)
{
	*os << c.name;
}

class PeekWatchInterrupted : public PeekTest, public ::testing::WithParamInterface<interrupt_case> {};

TEST_P(PeekWatchInterrupted, EndsWithTheCodeOfWhatItSaw)
{
	const interrupt_case &c = GetParam();
	if (c.section)
		plant(c.header);
	int output[2];
	ASSERT_EQ(pipe(output), 0);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, output[1], 1);
	posix_spawn_file_actions_adddup2(&actions, output[1], 2);
	posix_spawn_file_actions_addclose(&actions, output[0]);
	posix_spawn_file_actions_addclose(&actions, output[1]);
	char path[] = QRM_PEEK_PATH;
	char watch[] = "--watch";
	char *argv[] = {path, watch, nullptr};
	pid_t peek = -1;
	const int spawned = posix_spawn(&peek, path, &actions, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	close(output[1]);
	ASSERT_EQ(spawned, 0) << strerror(spawned);

	// A qrm-peek that does not end would otherwise hold the test until the runner's own limit.
	std::atomic<bool> ended{false};
	std::thread watchdog([&] {
		for (int i = 0; i < 400 && !ended; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (!ended)
			kill(peek, SIGKILL);
	});

	// The first line says that it runs, with its handlers in place.
	FILE *from_peek = fdopen(output[0], "r");
	std::string text;
	char line[512];
	if (fgets(line, sizeof(line), from_peek))
		text = line;
	kill(peek, c.signal_number);
	while (fgets(line, sizeof(line), from_peek))
		text += line;
	fclose(from_peek);
	// Not yet reaped, so the watchdog cannot hit another process of the same number.
	ended = true;
	watchdog.join();
	int status = 0;
	ASSERT_EQ(waitpid(peek, &status, 0), peek);

	ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
	EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << text;
	EXPECT_EQ(text.rfind(c.first_line, 0), 0u) << text;
}

const interrupt_case interrupt_rows[] = {
    {"sigint_with_a_frame", SIGINT, true, {3, 2, 12, 7}, 0, "1s: frame 3x2 stride 12, 0 fps, 0 skipped\n"},
    {"sigterm_with_a_frame", SIGTERM, true, {3, 2, 12, 7}, 0, "1s: frame 3x2 stride 12, 0 fps, 0 skipped\n"},
    {"sigint_when_closed", SIGINT, true, {closed, closed, closed, 0}, 4, "1s: closed\n"},
    {"sigint_when_absent", SIGINT, false, {}, 2, "1s: absent\n"},
};
INSTANTIATE_TEST_SUITE_P(Signals, PeekWatchInterrupted, ::testing::ValuesIn(interrupt_rows), row_name);
#endif

// The real publisher, changing size while qrm-peek watches: qrm-peek has to leave the section
// that carries the closed mark and find the new one by name.
TEST_F(PeekTest, WatchFollowsThePublisherAcrossASizeChange)
{
	make_frame(4, 4, 0x21);
	ASSERT_TRUE(publish_frame(&filter, 4, 4));

	std::atomic<bool> saw_first_size{false};
	std::atomic<bool> finished{false};
	peek_run run;
	std::thread watcher([&] {
		run = run_peek("--watch --seconds 5", [&](const std::string &output) {
			if (output.find("frame 4x4 stride 16") != std::string::npos)
				saw_first_size = true;
		});
		finished = true;
	});

	while (!saw_first_size && !finished) {
		publish_frame(&filter, 4, 4);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	close_shared_memory(&filter);
	make_frame(8, 8, 0x22);
	open_shared_memory(&filter, 8, 8);
	while (!finished) {
		publish_frame(&filter, 8, 8);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	watcher.join();

	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(run.output.find("frame 4x4 stride 16"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("frame 8x8 stride 32"), std::string::npos) << run.output;
	// Frames keep coming after the change. A second without frames at the change itself is
	// allowed: on Windows the publisher cannot map the old, smaller section while qrm-peek still
	// holds it, and the two may take turns at the name for a moment under load.
	const size_t last_line = run.output.rfind("s: ");
	ASSERT_NE(last_line, std::string::npos) << run.output;
	EXPECT_NE(run.output.find("frame 8x8 stride 32", last_line), std::string::npos) << run.output;
	EXPECT_EQ(run.output.find(" 0 fps", last_line), std::string::npos) << run.output;
}

} // namespace
