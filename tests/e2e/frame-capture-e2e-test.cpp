// The plug-in in a real libobs 29, rendering on Mesa's software rasteriser, checked from a reader
// in another process: what leaves the host through the "qrm_grabber" region, and what the
// canvas shows.
//
//   qrm-e2e-test --plugin PATH --reader PATH --library-reader PATH

#include "canvas-check.h"
#include "e2e-host.h"
#include "e2e-support.h"
#include "headless-host.h"
#include "kernel-copy.h"
#include "pattern-sources.h"
#include "reader-client.h"

#include <gtest/gtest.h>

#include <functional>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

headless_host e2e_host;
const char *e2e_reader_path;
const char *e2e_library_reader_path;

namespace {

const char *plugin_path;
const char *reader_path;
headless_host &host = e2e_host;

const uint32_t canvas_width = 320;
const uint32_t canvas_height = 180;
const int render_timeout_ms = 20000;
const int destroy_timeout_ms = 20000;

const char *const instance_warning = "QRM+ Frame grabber: Only one instance allowed";

// Descriptors of the region that the host process itself holds: the active instance's one, or
// none. An inert instance that opened the region, or one left behind by a resize, shows here.
int region_descriptors_in_host()
{
	DIR *fds = opendir("/proc/self/fd");
	if (!fds)
		return -1;
	int count = 0;
	while (const dirent *entry = readdir(fds)) {
		char link[64];
		char target[256];
		snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
		const ssize_t n = readlink(link, target, sizeof(target) - 1);
		if (n <= 0)
			continue;
		target[n] = 0;
		count += strcmp(target, "/dev/shm/qrm_grabber") == 0;
	}
	closedir(fds);
	return count;
}

// Mappings of the region in the host process. The plug-in never stores into one (another process
// can shrink the object, and a store into a mapping of a shrunk object kills OBS with SIGBUS); it
// keeps one of the open section for the kernel's copies into it, where the kernel makes them here,
// and lets it go with the section: any more would be a mapping of an object it closed.
const int mappings_for_kernel_copies = qrm_kernel_copy_refusal(true) == 0 ? 1 : 0;

int region_mappings_in_host()
{
	FILE *maps = fopen("/proc/self/maps", "r");
	if (!maps)
		return -1;
	int count = 0;
	char line[512];
	while (fgets(line, sizeof(line), maps))
		count += strstr(line, "/dev/shm/qrm_grabber") != nullptr;
	fclose(maps);
	return count;
}

class libobs_environment : public testing::Environment {
      public:
	void SetUp() override
	{
		// Only a crashed earlier run leaves one behind; each test below checks that it left none.
		shm_unlink("/qrm_grabber");
		const headless_host_config config = {plugin_path, canvas_width, canvas_height, false};
		ASSERT_TRUE(headless_host_start(&host, &config));
	}

	void TearDown() override
	{
		const size_t mark = headless_log_mark(&host);
		EXPECT_EQ(headless_host_stop(&host), 0) << "blocks left in libobs's allocator after obs_shutdown";
		for (const headless_log_line &line : headless_log_since(&host, mark))
			EXPECT_GT(line.level, LOG_ERROR) << line.text;
	}
};

class FrameCaptureE2E : public testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_FALSE(region_exists()) << "a region left over from before the test";
		ASSERT_TRUE(reader_start(&reader, reader_path));
		mark = headless_log_mark(&host);
	}

	void TearDown() override
	{
		if (source)
			EXPECT_TRUE(headless_remove_source(source, destroy_timeout_ms));
		if (reader.pid >= 0)
			EXPECT_TRUE(reader_stop(&reader));
	}

	// A source of the given kind with the filter attached, shown as the canvas, and drawn at
	// least a few times.
	void show_with_filter(obs_source_t *created)
	{
		source = created;
		ASSERT_NE(source, nullptr);
		ASSERT_NE(headless_add_filter(source, "grabber"), nullptr);
		headless_show(source);
		ASSERT_TRUE(headless_wait_renders(source, 3, render_timeout_ms));
	}

	void read_slot(int slot, std::vector<uint8_t> *bytes)
	{
		ASSERT_TRUE(reader_read(&reader, slot, bytes));
		ASSERT_GE(bytes->size(), 16u);
	}

	// Reads the mapping in the slot while the render thread is held off, and how often the
	// source had been drawn by then.
	void read_paused(int slot, std::vector<uint8_t> *bytes, uint64_t *renders)
	{
		render_pause pause;
		ASSERT_NO_FATAL_FAILURE(read_slot(slot, bytes));
		*renders = headless_pattern_renders(source);
	}

	void open_and_read(int slot, std::vector<uint8_t> *bytes)
	{
		size_t size = 0;
		ASSERT_TRUE(reader_open(&reader, slot, &size)) << "the region is not there";
		read_slot(slot, bytes);
	}

	// Maps the region afresh into the slot and reads it, like read_paused.
	void open_paused(int slot, std::vector<uint8_t> *bytes, uint64_t *renders)
	{
		render_pause pause;
		ASSERT_NO_FATAL_FAILURE(open_and_read(slot, bytes));
		*renders = headless_pattern_renders(source);
	}

	reader_client reader;
	obs_source_t *source = nullptr;
	size_t mark = 0;
};

void expect_frame(const std::vector<uint8_t> &bytes, uint32_t width, uint32_t height, const expected_pixel &pixel)
{
	const region_header header = region_header_of(bytes);
	ASSERT_EQ(header.width, width);
	ASSERT_EQ(header.height, height);
	ASSERT_EQ(header.stride, width * 4u);
	ASSERT_GE(bytes.size(), 16u + (size_t)width * height * 4u);

	int mismatches = 0;
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			const uint32_t got = region_pixel(bytes, header.stride, x, y);
			if (got != pixel(x, y) && ++mismatches <= 5)
				ADD_FAILURE() << "pixel " << x << "," << y << ": got " << std::hex << got
					      << ", expected " << pixel(x, y);
		}
	}
	EXPECT_EQ(mismatches, 0);
}

void expect_closed_mark(const std::vector<uint8_t> &bytes)
{
	ASSERT_GE(bytes.size(), 16u);
	for (size_t i = 0; i < 12; i++)
		EXPECT_EQ(bytes[i], 0xFF) << "header byte " << i;
	for (size_t i = 12; i < 16; i++)
		EXPECT_EQ(bytes[i], 0x00) << "header byte " << i;
}

void expect_canvas(uint32_t width, uint32_t height, const expected_pixel &pixel, bool quadrant_edges)
{
	expect_canvas_shows(canvas_width, canvas_height, width, height, pixel, quadrant_edges);
}

TEST_F(FrameCaptureE2E, PublishesEveryPixelOfACustomDrawSourceAndPassesItThrough)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_pattern("quadrants", 160, 96, false)));

	std::vector<uint8_t> bytes;
	uint64_t renders = 0;
	ASSERT_NO_FATAL_FAILURE(open_paused(0, &bytes, &renders));

	EXPECT_EQ(bytes.size(), 16u + 160u * 96u * 4u);
	expect_frame(bytes, 160, 96, quadrants_of(160, 96));
	// Every draw went through the filter and was published, the first one as number 0.
	EXPECT_EQ(region_header_of(bytes).frame_number, renders - 1);
	expect_canvas(160, 96, quadrants_of(160, 96), true);
	EXPECT_TRUE(headless_log_contains(&host, mark, LOG_INFO, "Opened shared memory connection"));
	// Said once in the host's life, whichever test opened a section first.
	int said = 0;
	for (const headless_log_line &line : headless_log_since(&host, 0))
		said += line.text ==
			"Frames go into the shared memory through process_vm_writev (from 3 MiB; smaller ones "
			"through pwrite)";
	EXPECT_EQ(said, mappings_for_kernel_copies);
}

TEST_F(FrameCaptureE2E, FrameNumberRisesByOnePerPublication)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_pattern("quadrants", 64, 48, false)));
	size_t size = 0;
	ASSERT_TRUE(reader_open(&reader, 0, &size));

	uint32_t first_number = 0;
	uint64_t first_renders = 0;
	for (int sample = 0; sample < 5; sample++) {
		std::vector<uint8_t> bytes;
		uint64_t renders = 0;
		ASSERT_NO_FATAL_FAILURE(read_paused(0, &bytes, &renders));
		const uint32_t number = region_header_of(bytes).frame_number;
		if (sample == 0) {
			first_number = number;
			first_renders = renders;
		} else {
			ASSERT_GT(renders, first_renders);
			EXPECT_EQ((uint64_t)(number - first_number), renders - first_renders) << "sample " << sample;
		}
		ASSERT_TRUE(headless_wait_renders(source, 2, render_timeout_ms));
	}
}

TEST_F(FrameCaptureE2E, ResizeClosesTheOldMappingAndTheCountContinues)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_pattern("quadrants", 160, 96, false)));

	std::vector<uint8_t> before;
	uint64_t renders_before = 0;
	{
		render_pause pause;
		ASSERT_NO_FATAL_FAILURE(open_and_read(0, &before));
		renders_before = headless_pattern_renders(source);
		headless_pattern_set_size(source, 224, 128);
	}
	ASSERT_TRUE(headless_wait_renders(source, 3, render_timeout_ms));

	std::vector<uint8_t> old_mapping;
	std::vector<uint8_t> after;
	uint64_t renders_after = 0;
	{
		render_pause pause;
		ASSERT_NO_FATAL_FAILURE(read_slot(0, &old_mapping));
		ASSERT_NO_FATAL_FAILURE(open_and_read(1, &after));
		renders_after = headless_pattern_renders(source);
	}

	// The old mapping keeps the closed mark over the last frame of the old size.
	expect_closed_mark(old_mapping);
	ASSERT_EQ(old_mapping.size(), before.size());
	EXPECT_TRUE(std::equal(old_mapping.begin() + 16, old_mapping.end(), before.begin() + 16));

	EXPECT_EQ(after.size(), 16u + 224u * 128u * 4u);
	expect_frame(after, 224, 128, quadrants_of(224, 128));
	EXPECT_EQ((uint64_t)(region_header_of(after).frame_number - region_header_of(before).frame_number),
		  renders_after - renders_before);
	EXPECT_EQ(region_descriptors_in_host(), 1);
	EXPECT_EQ(region_mappings_in_host(), mappings_for_kernel_copies);
	expect_canvas(224, 128, quadrants_of(224, 128), true);
}

TEST_F(FrameCaptureE2E, SecondInstanceIsInertAndTheRegionKeepsTheFirstInstancesFrames)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_pattern("quadrants", 160, 96, false)));
	size_t size = 0;
	ASSERT_TRUE(reader_open(&reader, 0, &size));

	ASSERT_NE(headless_add_filter(source, "second grabber"), nullptr);
	ASSERT_TRUE(headless_wait_renders(source, 3, render_timeout_ms));
	EXPECT_TRUE(headless_log_contains(&host, mark, LOG_WARNING, instance_warning));

	// Counted from a moment when the second instance is in the chain already: the frame in
	// which libobs links a filter in, while the render thread runs, is left out.
	std::vector<uint8_t> first;
	std::vector<uint8_t> later;
	uint64_t first_renders = 0;
	uint64_t later_renders = 0;
	ASSERT_NO_FATAL_FAILURE(read_paused(0, &first, &first_renders));
	ASSERT_TRUE(headless_wait_renders(source, 3, render_timeout_ms));
	ASSERT_NO_FATAL_FAILURE(read_paused(0, &later, &later_renders));

	// Still the mapping taken before the second instance came, so the region was never
	// reopened; and one publication per draw, so only the first instance publishes.
	expect_frame(later, 160, 96, quadrants_of(160, 96));
	EXPECT_EQ((uint64_t)(region_header_of(later).frame_number - region_header_of(first).frame_number),
		  later_renders - first_renders);
	EXPECT_FALSE(headless_log_contains(&host, mark, LOG_INFO, "Closed the shared memory"));
	EXPECT_EQ(region_descriptors_in_host(), 1);
	EXPECT_EQ(region_mappings_in_host(), mappings_for_kernel_copies);
	expect_canvas(160, 96, quadrants_of(160, 96), true);
}

TEST(LoadedModule, RegistersTheFilterTypeUnderItsName)
{
	bool listed = false;
	const char *id = nullptr;
	for (size_t i = 0; obs_enum_filter_types(i, &id); i++)
		listed = listed || strcmp(id, "image_capture_filter") == 0;
	EXPECT_TRUE(listed);
	EXPECT_STREQ(obs_source_get_display_name("image_capture_filter"), "QRM+ Frame grabber");
	EXPECT_EQ(obs_get_source_output_flags("image_capture_filter"), (uint32_t)(OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB));
}

// Property keys of a filter's panel, as the host builds it.
std::vector<std::string> panel_keys(obs_source_t *filter)
{
	std::vector<std::string> keys;
	obs_properties_t *props = obs_source_properties(filter);
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p))
		keys.push_back(obs_property_name(p));
	obs_properties_destroy(props);
	return keys;
}

TEST_F(FrameCaptureE2E, ActiveAndInertInstancesShowTheirPanels)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_pattern("quadrants", 64, 32, false)));
	obs_source_t *active = obs_source_get_filter_by_name(source, "grabber");
	obs_source_t *inert = headless_add_filter(source, "second grabber");
	ASSERT_NE(active, nullptr);
	ASSERT_NE(inert, nullptr);

	EXPECT_EQ(panel_keys(active), (std::vector<std::string>{"plugin_description", "description", "github_link",
								"discord_link", "version", "author"}));
	EXPECT_EQ(panel_keys(inert), std::vector<std::string>{"error_message"});
	obs_source_release(active);
}

TEST_F(FrameCaptureE2E, PlainSynchronousSourceIsCapturedExactlyWithoutGraphicsErrors)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_texture_pattern("texture", 120, 72)));

	std::vector<uint8_t> bytes;
	uint64_t renders = 0;
	ASSERT_NO_FATAL_FAILURE(open_paused(0, &bytes, &renders));

	expect_frame(bytes, 120, 72, headless_texture_pattern_pixel);
	EXPECT_EQ(region_header_of(bytes).frame_number, renders - 1);
	expect_canvas(120, 72, headless_texture_pattern_pixel, false);
	for (const headless_log_line &line : headless_log_since(&host, mark))
		EXPECT_GT(line.level, LOG_WARNING) << line.text;
}

TEST_F(FrameCaptureE2E, RemovalLeavesTheClosedMarkAndUnlinksTheRegion)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_pattern("quadrants", 160, 96, false)));
	size_t size = 0;
	ASSERT_TRUE(reader_open(&reader, 0, &size));

	obs_source_t *removed = source;
	source = nullptr;
	ASSERT_TRUE(headless_remove_source(removed, destroy_timeout_ms));

	std::vector<uint8_t> bytes;
	ASSERT_NO_FATAL_FAILURE(read_slot(0, &bytes));
	expect_closed_mark(bytes);
	// The pixel block keeps the last frame.
	const expected_pixel pixel = quadrants_of(160, 96);
	int mismatches = 0;
	for (uint32_t y = 0; y < 96; y++) {
		for (uint32_t x = 0; x < 160; x++)
			mismatches += region_pixel(bytes, 640, x, y) != pixel(x, y);
	}
	EXPECT_EQ(mismatches, 0);

	EXPECT_FALSE(region_exists());
	EXPECT_EQ(region_mappings_in_host(), 0);
	EXPECT_FALSE(reader_open(&reader, 1, &size));
	EXPECT_TRUE(headless_log_contains(&host, mark, LOG_INFO, "Closed the shared memory"));
}

// What another process of the same user may do to the region while OBS publishes into it: a
// reader that opens it with O_TRUNC, a cleanup script. OBS lives on, and its frames reach the
// name again.
struct tampering_case {
	const char *name;
	const char *command;
};

void PrintTo(const tampering_case &c, std::ostream *os)
{
	*os << c.name;
}

class Tampering : public FrameCaptureE2E, public testing::WithParamInterface<tampering_case> {};

TEST_P(Tampering, TheHostLivesOnAndItsFramesReachTheNameAgain)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_pattern("quadrants", 160, 96, false)));

	ASSERT_EQ(system(GetParam().command), 0) << GetParam().command;
	ASSERT_TRUE(headless_wait_renders(source, 3, render_timeout_ms));

	std::vector<uint8_t> bytes;
	uint64_t renders = 0;
	ASSERT_NO_FATAL_FAILURE(open_paused(0, &bytes, &renders));
	EXPECT_EQ(bytes.size(), 16u + 160u * 96u * 4u);
	expect_frame(bytes, 160, 96, quadrants_of(160, 96));
	EXPECT_EQ(region_header_of(bytes).frame_number, renders - 1) << "no publication was lost after the first";
	EXPECT_EQ(region_mappings_in_host(), mappings_for_kernel_copies);
}

const tampering_case tampering_rows[] = {
    {"truncated_to_nothing", "truncate -s 0 /dev/shm/qrm_grabber"},
    {"truncated_into_the_pixels", "truncate -s 1000 /dev/shm/qrm_grabber"},
    {"name_removed", "rm /dev/shm/qrm_grabber"},
};
INSTANTIATE_TEST_SUITE_P(Ways, Tampering, testing::ValuesIn(tampering_rows),
			 [](const testing::TestParamInfo<tampering_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--plugin") == 0)
			plugin_path = argv[i + 1];
		else if (strcmp(argv[i], "--reader") == 0)
			reader_path = argv[i + 1];
		else if (strcmp(argv[i], "--library-reader") == 0)
			e2e_library_reader_path = argv[i + 1];
	}
	e2e_reader_path = reader_path;
	if (!plugin_path || !reader_path || !e2e_library_reader_path) {
		fprintf(stderr, "usage: %s --plugin PATH --reader PATH --library-reader PATH\n", argv[0]);
		return 2;
	}
	// A reader that dies mid-answer must fail the test, not kill it.
	signal(SIGPIPE, SIG_IGN);

	testing::AddGlobalTestEnvironment(new libobs_environment);
	return RUN_ALL_TESTS();
}
