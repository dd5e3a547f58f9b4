// The real DLL loaded by a host: registration, two instances, frames into "qrm_grabber" as a
// second process sees them, a change of size and the end of the instance.

#include "fake-host.h"
#include "reader-process.h"

#include <string>

static reader_process *reader_at_rebuild;
static std::string closed_mark_at_rebuild;

// The plug-in makes its new staging surface after it closed the region for the old size and
// before it opens it for the new one: the moment to look for the closed mark.
static void look_for_closed_mark(uint32_t width, uint32_t height)
{
	UNUSED_PARAMETER(width);
	UNUSED_PARAMETER(height);
	closed_mark_at_rebuild = ask_reader(reader_at_rebuild, "closed 64 32 12");
}

TEST_F(loaded_plugin, RegistersTheFilterOnce)
{
	EXPECT_EQ(module_ver(), (uint32_t)LIBOBS_API_VER);
	module_set_pointer(nullptr);

	EXPECT_EQ(obs->registered_size, sizeof(obs_source_info));
	EXPECT_STREQ(info->id, "image_capture_filter");
	EXPECT_EQ(info->type, OBS_SOURCE_TYPE_FILTER);
	EXPECT_EQ(info->output_flags, (uint32_t)(OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB));
	EXPECT_STREQ(info->get_name(nullptr), "QRM+ Frame grabber");
	EXPECT_EQ(obs->log_count, 0);
	EXPECT_EQ(obs->live_allocations, 0);
}

TEST_F(loaded_plugin, PublishesFramesThatAnotherProcessReads)
{
	filtered_source first, second;
	make_source(&first, 64, 32);
	make_source(&second, 64, 32);

	void *active = info->create(nullptr, &first.filter);
	void *inert = info->create(nullptr, &second.filter);
	ASSERT_NE(active, nullptr);
	ASSERT_NE(inert, nullptr);
	EXPECT_EQ(log_lines(LOG_WARNING), std::vector<std::string>{"QRM+ Frame grabber: Only one instance allowed"});
	EXPECT_EQ(obs->live_texrenders, 1);

	reader_process reader;
	ASSERT_TRUE(start_reader(&reader));

	render(active, 10);
	EXPECT_EQ(ask_reader(&reader, "hold"), "ok");
	EXPECT_EQ(ask_reader(&reader, "frame 64 32 0 10"), "ok");
	render(active, 11);
	EXPECT_EQ(ask_reader(&reader, "frame 64 32 1 11"), "ok");
	render(active, 12);
	EXPECT_EQ(ask_reader(&reader, "frame 64 32 2 12"), "ok");

	render(inert, 13);
	EXPECT_EQ(second.filter.skipped, 1);
	EXPECT_EQ(ask_reader(&reader, "frame 64 32 2 12"), "ok");

	// A smaller size fits the section the reader holds, so the new frames go into that one.
	reader_at_rebuild = &reader;
	obs->on_stagesurface_create = look_for_closed_mark;
	first.video.width = 40;
	first.video.height = 24;
	render(active, 20);
	obs->on_stagesurface_create = nullptr;
	EXPECT_EQ(closed_mark_at_rebuild, "ok");
	EXPECT_EQ(ask_reader(&reader, "frame 40 24 3 20"), "ok");

	info->destroy(inert);
	EXPECT_EQ(ask_reader(&reader, "frame 40 24 3 20"), "ok");
	info->destroy(active);
	EXPECT_EQ(ask_reader(&reader, "closed 40 24 20"), "ok");

	EXPECT_EQ(ask_reader(&reader, "release"), "ok");
	EXPECT_EQ(ask_reader(&reader, "absent"), "ok");
	EXPECT_EQ(stop_reader(&reader), 0u);

	const std::vector<std::string> opened_and_closed = {
	    "Opened shared memory connection",
	    "Closed the shared memory",
	    "Opened shared memory connection",
	    "Closed the shared memory",
	};
	EXPECT_EQ(log_lines(LOG_INFO), opened_and_closed);
	EXPECT_EQ(log_lines(LOG_ERROR), std::vector<std::string>{});
	EXPECT_EQ(first.video.renders, 4);
	EXPECT_EQ(second.video.renders, 0);
	EXPECT_EQ(obs->sprites_drawn, 4);
	EXPECT_EQ(obs->live_allocations, 0);
	EXPECT_EQ(obs->live_texrenders, 0);
	EXPECT_EQ(obs->live_stagesurfaces, 0);
	EXPECT_EQ(obs->graphics_depth, 0);
}
