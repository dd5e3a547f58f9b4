// The filter in an HDR canvas (Rec. 2100 PQ, P010), in a real libobs: an HDR source keeps its
// range on its way through the filter, and readers get it tonemapped into 8-bit sRGB, as OBS
// draws HDR into SDR; an opaque SDR source stays exact.
//
//   qrm-hdr-e2e-test --plugin PATH --reader PATH

#include "e2e-support.h"
#include "blend-sources.h"
#include "headless-host.h"
#include "pattern-sources.h"
#include "reader-client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/mman.h>

namespace {

const char *plugin_path;
const char *reader_path;
headless_host host;

const uint32_t canvas_width = 320;
const uint32_t canvas_height = 180;
const int timeout_ms = 20000;

class hdr_environment : public testing::Environment {
      public:
	void SetUp() override
	{
		shm_unlink("/qrm_grabber");
		headless_host_config config = {plugin_path, canvas_width, canvas_height, false};
		config.format = VIDEO_FORMAT_P010;
		config.colorspace = VIDEO_CS_2100_PQ;
		config.range = VIDEO_RANGE_PARTIAL;
		ASSERT_TRUE(headless_host_start(&host, &config));
		e2e_count_frames(true);
	}

	void TearDown() override
	{
		e2e_count_frames(false);
		const size_t mark = headless_log_mark(&host);
		EXPECT_EQ(headless_host_stop(&host), 0) << "blocks left in libobs's allocator after obs_shutdown";
		for (const headless_log_line &line : headless_log_since(&host, mark))
			EXPECT_GT(line.level, LOG_ERROR) << line.text;
	}
};

// Two halves as libobs writes them: positive values order as their bits do, so one step of
// the integer is one step of precision.
int half_steps(uint16_t a, uint16_t b)
{
	return abs((int)a - (int)b);
}

class HdrCanvas : public testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_FALSE(region_exists()) << "a region left over from before the test";
		ASSERT_TRUE(reader_start(&reader, reader_path));
	}

	void TearDown() override
	{
		if (source)
			EXPECT_TRUE(headless_remove_source(source, timeout_ms));
		if (reader.pid >= 0)
			EXPECT_TRUE(reader_stop(&reader));
	}

	void show_with_filter(obs_source_t *created)
	{
		source = created;
		ASSERT_NE(source, nullptr);
		filter = headless_add_filter(source, "grabber");
		ASSERT_NE(filter, nullptr);
		width = obs_source_get_width(source);
		height = obs_source_get_height(source);
		headless_show(source);
		ASSERT_TRUE(e2e_wait_frames(10, timeout_ms));
	}

	// The published frame, what it must hold (drawn in `space` and tonemapped), and OBS's own
	// screenshot of the source, all with the render thread held off; then the canvas with the
	// filter and without it.
	void capture(enum gs_color_space space)
	{
		{
			render_pause pause;
			size_t size = 0;
			ASSERT_TRUE(reader_open(&reader, 0, &size)) << "nothing published";
			std::vector<uint8_t> bytes;
			ASSERT_TRUE(reader_read(&reader, 0, &bytes));
			ASSERT_TRUE(reader_close(&reader, 0));
			const region_header header = region_header_of(bytes);
			ASSERT_EQ(header.width, width);
			ASSERT_EQ(header.height, height);
			published.assign(bytes.begin() + 16, bytes.begin() + 16 + (size_t)width * height * 4u);
			uint32_t cw = 0, ch = 0;
			ASSERT_TRUE(headless_read_canvas_rgba16f(&with_filter, &cw, &ch));
			obs_source_set_enabled(filter, false);
			alone = headless_render_alone(source, width, height, space);
			screenshot = headless_render_alone(source, width, height, GS_CS_SRGB);
		}
		ASSERT_TRUE(e2e_wait_frames(3, timeout_ms));
		uint32_t cw = 0, ch = 0;
		ASSERT_TRUE(headless_read_canvas_rgba16f(&without_filter, &cw, &ch));
		obs_source_set_enabled(filter, true);
	}

	void expect_canvas_within(int steps)
	{
		ASSERT_EQ(with_filter.size(), (size_t)canvas_width * canvas_height * 4u);
		ASSERT_EQ(without_filter.size(), with_filter.size());
		int differences = 0;
		int largest = 0;
		for (size_t i = 0; i < with_filter.size(); i++) {
			const int d = half_steps(with_filter[i], without_filter[i]);
			largest = std::max(largest, d);
			if (d > steps && ++differences <= 5)
				ADD_FAILURE() << "canvas at " << (i / 4) % canvas_width << "," << (i / 4) / canvas_width
					      << " channel " << i % 4 << ": " << with_filter[i] << " against "
					      << without_filter[i];
		}
		EXPECT_EQ(differences, 0) << "largest difference " << largest << " steps";
	}

	reader_client reader;
	obs_source_t *source = nullptr;
	obs_source_t *filter = nullptr;
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<uint8_t> published, alone, screenshot;
	std::vector<uint16_t> with_filter, without_filter;
};

TEST_F(HdrCanvas, AnHdrSourceKeepsItsRangeAndIsPublishedTonemapped)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_hdr_pattern("hdr", 96, 72)));
	ASSERT_NO_FATAL_FAILURE(capture(GS_CS_709_EXTENDED));

	EXPECT_EQ(count_differences(published, alone, width, "published frame", 0), 0);
	// OBS's own screenshot tonemaps the same way; it draws the source without blending on the
	// way, so only its opaque pixels, untouched by the source's semi-transparent drawing, can be
	// held against it.
	std::vector<uint8_t> published_opaque = published;
	std::vector<uint8_t> screenshot_opaque = screenshot;
	size_t opaque = 0;
	for (size_t i = 0; i + 4 <= screenshot.size(); i += 4) {
		if (screenshot[i + 3] == 255) {
			opaque++;
			continue;
		}
		memset(&published_opaque[i], 0, 4);
		memset(&screenshot_opaque[i], 0, 4);
	}
	EXPECT_GT(opaque, screenshot.size() / 8) << "the quadrants are missing from the screenshot";
	EXPECT_EQ(count_differences(published_opaque, screenshot_opaque, width, "against the screenshot", 0), 0);
	// Red 4.0 tonemapped: well above what an 8-bit sRGB squeeze on the way would leave, and
	// below white.
	const uint8_t *red = &published[((size_t)4 * width + 4) * 4];
	EXPECT_GT(red[2], 200);
	EXPECT_LT(red[2], 255);

	ASSERT_NO_FATAL_FAILURE(expect_canvas_within(1));
}

TEST_F(HdrCanvas, AnOpaqueSdrSourceStaysExact)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(headless_create_pattern("quadrants", 160, 96, false)));
	ASSERT_NO_FATAL_FAILURE(capture(GS_CS_SRGB));

	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++) {
			uint32_t got;
			memcpy(&got, &published[((size_t)y * width + x) * 4], 4);
			ASSERT_EQ(got, headless_pattern_pixel(x, y, width, height)) << "pixel " << x << "," << y;
		}
	ASSERT_NO_FATAL_FAILURE(expect_canvas_within(0));
}

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--plugin") == 0)
			plugin_path = argv[i + 1];
		else if (strcmp(argv[i], "--reader") == 0)
			reader_path = argv[i + 1];
	}
	if (!plugin_path || !reader_path) {
		fprintf(stderr, "usage: %s --plugin PATH --reader PATH\n", argv[0]);
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	testing::AddGlobalTestEnvironment(new hdr_environment);
	return RUN_ALL_TESTS();
}
