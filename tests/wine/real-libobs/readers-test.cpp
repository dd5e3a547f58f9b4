// The section of the plug-in in the real libobs, read from other Wine processes: by qrm-peek.exe
// as a user runs it, and through the reader library, whose frames the completion mark proves
// whole.

#include "real-libobs-e2e.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb_image.h>

#include <stdio.h>

namespace {

// ..\..\tools\qrm-peek.exe of the run folder, from the folder of this program, as OBS's layout
// puts the tools beside bin.
program_run run_peek(const std::wstring &arguments)
{
	wchar_t exe[MAX_PATH];
	sibling_path(L"..\\..\\tools\\qrm-peek.exe", exe, MAX_PATH);
	return run_program(exe, L"qrm-peek.exe " + arguments);
}

std::wstring widen(const std::string &text)
{
	wchar_t wide[MAX_PATH];
	MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, MAX_PATH);
	return wide;
}

} // namespace

TEST_F(RealLibobs, QrmPeekTellsTheFrameAndSavesItsPixels)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_QUADRANTS_ID, "q", 160, 96, false)));
	const std::string png = scratch_path("peek.png");
	program_run once, saved;
	uint32_t number = 0;
	{
		windows_render_pause pause;
		std::vector<uint8_t> bytes;
		ASSERT_NO_FATAL_FAILURE(dump_fresh(&bytes));
		number = region_header_of(bytes).frame_number;
		once = run_peek(L"");
		saved = run_peek(L"--png " + widen(png));
	}
	EXPECT_EQ(once.exit_code, 0u) << once.output;
	EXPECT_EQ(once.output, "frame 160x96 stride 640 #" + std::to_string(number) + "\n");
	EXPECT_EQ(saved.exit_code, 0u) << saved.output;

	int width = 0, height = 0, channels = 0;
	stbi_uc *rgba = stbi_load(png.c_str(), &width, &height, &channels, 4);
	ASSERT_NE(rgba, nullptr) << "no readable PNG: " << stbi_failure_reason();
	EXPECT_EQ(width, 160);
	EXPECT_EQ(height, 96);
	int mismatches = 0;
	for (int y = 0; y < height && y < 96; y++) {
		for (int x = 0; x < width && x < 160; x++) {
			const stbi_uc *p = rgba + ((size_t)y * width + x) * 4;
			const uint32_t got = (uint32_t)p[3] << 24 | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
			mismatches += got != windows_quadrant_pixel(x, y, 160, 96);
		}
	}
	EXPECT_EQ(mismatches, 0);
	stbi_image_free(rgba);
	DeleteFileA(png.c_str());

	obs_source_t *removed = source;
	source = nullptr;
	ASSERT_TRUE(headless_remove_source(removed, destroy_timeout_ms));
	const program_run after = run_peek(L"");
	EXPECT_EQ(after.exit_code, 2u) << after.output;
	EXPECT_EQ(after.output.rfind("absent", 0), 0u) << after.output;
}

// While libobs renders at its own pace: every frame handed out is whole, and the mark, which the
// publisher writes on Windows as on Linux, is what proves it.
TEST_F(RealLibobs, ReaderLibraryHandsOutWholeFramesProvenByTheCompletionMark)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_COUNTER_ID, "counter", 320, 180, false)));

	EXPECT_EQ(ask_reader(&reader, "library-whole 30"), "frames 30 torn 0 proven 30 verified 0");

	const std::string path = scratch_path("library.bin");
	const std::string answer = ask_reader(&reader, "library-frame %u %s", 10000u, path.c_str());
	unsigned number = 0, proven = 0, verified = 0;
	ASSERT_EQ(sscanf(answer.c_str(), "frame %u proven %u verified %u", &number, &proven, &verified), 3) << answer;
	EXPECT_EQ(proven, 1u);
	std::vector<uint8_t> bytes;
	ASSERT_TRUE(read_file(path, &bytes));
	const region_header header = region_header_of(bytes);
	EXPECT_EQ(header.frame_number, number);
	// The draw it came from is in its first column; the rest is the grey around it.
	const uint64_t drawn = pixel_at(bytes, 16, 320 * 4, 0, 0) & 0xFFFFFF;
	expect_frame(bytes, 320, 180, [&](uint32_t x, uint32_t) { return windows_counter_pixel(x, drawn); });
}
