// qrm-peek.exe run against the section of the real DLL: the state it tells and the PNG it
// saves, each from a process of its own as a user would run it.

#include "fake-host.h"
#include "frame-pattern.h"
#include "reader-process.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb_image.h>

#include <string>

using peek_run = program_run;

// Runs qrm-peek with `arguments` and collects what it prints on stdout.
static peek_run run_peek(const wchar_t *arguments)
{
	return run_program(QRM_PEEK_EXE, std::wstring(L"qrm-peek.exe ") + arguments);
}

using peek_tool = loaded_plugin;

static peek_run peek_before_first_frame;

// Runs inside render(), through a hook that passes no context, so the result goes to a static for
// the test to check afterwards.
static void peek_at_new_section(void)
{
	peek_before_first_frame = run_peek(L"");
}

TEST_F(peek_tool, TellsEachStateOfTheSection)
{
	peek_run run = run_peek(L"");
	EXPECT_EQ(run.exit_code, 2u);
	// rfind from position 0 matches only a prefix, so the text after "absent" is left open.
	EXPECT_EQ(run.output.rfind("absent", 0), 0u) << run.output;

	filtered_source source;
	make_source(&source, 64, 32);
	void *publisher = info->create(nullptr, &source.filter);
	ASSERT_NE(publisher, nullptr);
	obs->on_stage_texture = peek_at_new_section;
	render(publisher, 7);
	// Unhooked, or the next render would run the tool again and overwrite the result.
	obs->on_stage_texture = nullptr;
	EXPECT_EQ(peek_before_first_frame.exit_code, 3u);
	EXPECT_EQ(peek_before_first_frame.output, "new, no frame yet\n");

	render(publisher, 8);
	run = run_peek(L"");
	EXPECT_EQ(run.exit_code, 0u);
	// The stride is 64 * 4 = 256, and the second frame is #1 because the count starts at 0.
	EXPECT_EQ(run.output, "frame 64x32 stride 256 #1\n");

	// Only while someone holds the section after the publisher's end is there a closed mark to see.
	reader_process reader;
	ASSERT_TRUE(start_reader(&reader));
	EXPECT_EQ(ask_reader(&reader, "hold"), "ok");
	info->destroy(publisher);
	run = run_peek(L"");
	EXPECT_EQ(run.exit_code, 4u);
	EXPECT_EQ(run.output, "closed\n");
	EXPECT_EQ(stop_reader(&reader), 0u);

	// The reader held the last handle; with its exit the name is gone and the state is absent
	// again.
	run = run_peek(L"");
	EXPECT_EQ(run.exit_code, 2u);
}

TEST_F(peek_tool, SavesTheFrameAsPng)
{
	filtered_source source;
	make_source(&source, 40, 24);
	void *publisher = info->create(nullptr, &source.filter);
	ASSERT_NE(publisher, nullptr);
	render(publisher, 9);

	DeleteFileW(L"peek-frame.png");
	const peek_run run = run_peek(L"--png peek-frame.png");
	info->destroy(publisher);
	EXPECT_EQ(run.exit_code, 0u);
	EXPECT_EQ(run.output, "frame 40x24 stride 160 #0\nsaved to peek-frame.png\n");

	int width = 0, height = 0, channels = 0;
	// Asking for 4 makes stb_image hand out RGBA whatever the file holds, while `channels` still
	// tells the file's own count, so the check for 4 below proves that alpha was saved.
	stbi_uc *rgba = stbi_load("peek-frame.png", &width, &height, &channels, 4);
	ASSERT_NE(rgba, nullptr) << "no readable PNG: " << stbi_failure_reason();
	EXPECT_EQ(width, 40);
	EXPECT_EQ(height, 24);
	EXPECT_EQ(channels, 4);
	int wrong_pixels = 0;
	for (int y = 0; y < height; y++) {
		for (int x = 0; x < width; x++) {
			uint8_t bgra[4];
			pattern_pixel(x, y, 9, bgra);
			const stbi_uc *found = rgba + (y * width + x) * 4;
			// The pattern is BGRA and the loaded picture RGBA, so red and blue are compared
			// crosswise.
			if (found[0] != bgra[2] || found[1] != bgra[1] || found[2] != bgra[0] || found[3] != bgra[3])
				wrong_pixels++;
		}
	}
	EXPECT_EQ(wrong_pixels, 0);
	stbi_image_free(rgba);
	DeleteFileW(L"peek-frame.png");
}
