// The plug-in in the real libobs for Windows (OBS's own obs.dll, built from Debian's OBS source),
// under Wine, with the graphics back end named on the command line, checked from a reader in
// another Wine process: what leaves the host through "qrm_grabber", and what the canvas shows.
//
//   real-libobs-e2e.exe [gtest options] libobs-opengl.dll|libobs-d3d11.dll
// Run from the run folder's bin\64bit, as OBS runs: libobs finds its effects in ..\..\data\libobs
// and the plug-in in ..\..\obs-plugins\64bit.

#include "real-libobs-e2e.h"

#include <stdio.h>
#include <string.h>

windows_host real_host;

namespace {

const char *graphics_module;

class libobs_environment : public testing::Environment {
      public:
	void SetUp() override
	{
		const windows_host_config config = {graphics_module, canvas_width, canvas_height, false};
		ASSERT_TRUE(windows_host_start(&real_host, &config));
	}

	void TearDown() override
	{
		const size_t at_shutdown = windows_log_mark(&real_host);
		EXPECT_EQ(windows_host_stop(&real_host), 0) << "blocks left in libobs's allocator after obs_shutdown";
		for (const windows_log_line &line : windows_log_since(&real_host, at_shutdown))
			EXPECT_GT(line.level, LOG_ERROR) << line.text;
	}
};

} // namespace

region_header region_header_of(const std::vector<uint8_t> &bytes)
{
	region_header header = {};
	if (bytes.size() >= 16)
		memcpy(&header, bytes.data(), 16);
	return header;
}

uint32_t pixel_at(const std::vector<uint8_t> &bgra, size_t offset, uint32_t stride, uint32_t x, uint32_t y)
{
	uint32_t value;
	memcpy(&value, bgra.data() + offset + (size_t)y * stride + (size_t)x * 4u, 4);
	return value;
}

void expect_pixel_block(const std::vector<uint8_t> &bytes, uint32_t width, uint32_t height, const expected_pixel &pixel)
{
	ASSERT_GE(bytes.size(), 16u + (size_t)width * height * 4u);
	int mismatches = 0;
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			const uint32_t got = pixel_at(bytes, 16, width * 4u, x, y);
			if (got != pixel(x, y) && ++mismatches <= 5)
				ADD_FAILURE() << "pixel " << x << "," << y << ": got " << std::hex << got
					      << ", expected " << pixel(x, y);
		}
	}
	EXPECT_EQ(mismatches, 0);
}

void expect_frame(const std::vector<uint8_t> &bytes, uint32_t width, uint32_t height, const expected_pixel &pixel)
{
	const region_header header = region_header_of(bytes);
	ASSERT_EQ(header.width, width);
	ASSERT_EQ(header.height, height);
	ASSERT_EQ(header.stride, width * 4u);
	expect_pixel_block(bytes, width, height, pixel);
}

void expect_closed_mark(const std::vector<uint8_t> &bytes)
{
	ASSERT_GE(bytes.size(), 16u);
	for (size_t i = 0; i < 12; i++)
		EXPECT_EQ(bytes[i], 0xFF) << "header byte " << i;
	for (size_t i = 12; i < 16; i++)
		EXPECT_EQ(bytes[i], 0x00) << "header byte " << i;
}

void expect_same_canvas(const std::vector<uint8_t> &with_filter, const std::vector<uint8_t> &without_filter)
{
	ASSERT_EQ(with_filter.size(), (size_t)canvas_width * canvas_height * 4u);
	ASSERT_EQ(without_filter.size(), with_filter.size());
	int differences = 0;
	for (uint32_t y = 0; y < canvas_height; y++) {
		for (uint32_t x = 0; x < canvas_width; x++) {
			const uint32_t got = pixel_at(with_filter, 0, canvas_width * 4u, x, y);
			const uint32_t want = pixel_at(without_filter, 0, canvas_width * 4u, x, y);
			if (got != want && ++differences <= 5)
				ADD_FAILURE() << "canvas pixel " << x << "," << y << ": with the filter " << std::hex
					      << got << ", without it " << want;
		}
	}
	EXPECT_EQ(differences, 0) << "canvas pixels that the filter changed";
}

std::string scratch_path(const char *name)
{
	char folder[MAX_PATH];
	GetTempPathA(MAX_PATH, folder);
	return std::string(folder) + "qrm-real-libobs-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

bool read_file(const std::string &path, std::vector<uint8_t> *bytes)
{
	FILE *file = fopen(path.c_str(), "rb");
	if (!file)
		return false;
	bytes->clear();
	uint8_t chunk[65536];
	size_t got;
	while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
		bytes->insert(bytes->end(), chunk, chunk + got);
	fclose(file);
	DeleteFileA(path.c_str());
	return true;
}

void RealLibobs::SetUp()
{
	ASSERT_TRUE(start_reader(&reader, L"section-reader.exe"));
	ASSERT_EQ(ask_reader(&reader, "absent"), "ok") << "a section left over from before the test";
	mark = windows_log_mark(&real_host);
}

void RealLibobs::TearDown()
{
	if (source)
		EXPECT_TRUE(headless_remove_source(source, destroy_timeout_ms));
	if (reader.process) {
		ask_reader(&reader, "release");
		ask_reader(&reader, "vacate");
		ask_reader(&reader, "library-close");
		EXPECT_EQ(ask_reader(&reader, "absent"), "ok") << "the test left the section behind";
		EXPECT_EQ(stop_reader(&reader), 0u);
	}
}

void RealLibobs::show_with_filter(obs_source_t *created)
{
	source = created;
	ASSERT_NE(source, nullptr);
	filter = headless_add_filter(source, "grabber");
	ASSERT_NE(filter, nullptr);
	headless_show(source);
	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
}

void RealLibobs::ask_ok(const char *format, const char *argument)
{
	const std::string answer = ask_reader(&reader, format, argument);
	ASSERT_TRUE(answer == "ok" || answer.rfind("ok ", 0) == 0) << format << ": " << answer;
}

void RealLibobs::dump_held(std::vector<uint8_t> *bytes)
{
	const std::string path = scratch_path("held.bin");
	ASSERT_NO_FATAL_FAILURE(ask_ok("dump %s", path.c_str()));
	ASSERT_TRUE(read_file(path, bytes));
	ASSERT_GE(bytes->size(), 16u);
}

void RealLibobs::dump_fresh(std::vector<uint8_t> *bytes)
{
	const std::string path = scratch_path("fresh.bin");
	ASSERT_NO_FATAL_FAILURE(ask_ok("open-dump %s", path.c_str()));
	ASSERT_TRUE(read_file(path, bytes));
	ASSERT_GE(bytes->size(), 16u);
}

void RealLibobs::canvas_without_filter(std::vector<uint8_t> *canvas, int place)
{
	obs_source_set_enabled(filter, false);
	uint32_t width = 0, height = 0;
	// The frame drawn during the switch may have begun before it; a source drawn twice a frame
	// counts two draws a frame: five draws leave at least two whole frames without the filter.
	ASSERT_TRUE(windows_wait_renders(counted(), 5, render_timeout_ms));
	for (int tries = 0;; tries++) {
		ASSERT_LT(tries, 100) << "the blend quad never came to place " << place;
		if (tries > 0)
			ASSERT_TRUE(windows_wait_renders(counted(), 1, render_timeout_ms));
		windows_render_pause pause;
		if (place >= 0 && windows_blend_quad_place(counted()) != (uint32_t)place)
			continue;
		ASSERT_TRUE(headless_read_canvas(canvas, &width, &height));
		break;
	}
	obs_source_set_enabled(filter, true);
	ASSERT_TRUE(windows_wait_renders(counted(), 2, render_timeout_ms));
	ASSERT_EQ(width, canvas_width);
	ASSERT_EQ(height, canvas_height);
}

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (argc != 2 || (strcmp(argv[1], "libobs-opengl.dll") != 0 && strcmp(argv[1], "libobs-d3d11.dll") != 0)) {
		fprintf(stderr, "usage: %s [gtest options] libobs-opengl.dll|libobs-d3d11.dll\n", argv[0]);
		return 2;
	}
	graphics_module = argv[1];
	setvbuf(stdout, nullptr, _IONBF, 0);
	testing::AddGlobalTestEnvironment(new libobs_environment);
	return RUN_ALL_TESTS();
}
