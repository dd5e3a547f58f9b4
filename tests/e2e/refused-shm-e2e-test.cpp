// The plug-in in a real libobs where the shared memory can never be made: OBS run by a user who
// may not write /dev/shm (as in a snap's or another sandbox's confinement). Every frame tries
// again, yet the log holds the failure once, and the video still passes through the filter.
//
//   qrm-refused-shm-e2e-test --plugin PATH      (run by tests/e2e/refused-shm.sh)

#include "canvas-check.h"
#include "headless-host.h"
#include "pattern-sources.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

namespace {

const char *plugin_path;
const uint32_t canvas_width = 320;
const uint32_t canvas_height = 180;
// Five seconds of OBS's 30 frames a second, counted in frames rather than timed.
const uint64_t frames_to_render = 150;

TEST(RefusedSharedMemory, FailsOnceInTheLogAndPassesTheVideoThrough)
{
	ASSERT_NE(access("/dev/shm", W_OK), 0) << "run me where /dev/shm cannot be written";
	static headless_host host;
	const headless_host_config config = {plugin_path, canvas_width, canvas_height, false};
	ASSERT_TRUE(headless_host_start(&host, &config));

	obs_source_t *source = headless_create_pattern("quadrants", 160, 96, false);
	ASSERT_NE(source, nullptr);
	ASSERT_NE(headless_add_filter(source, "grabber"), nullptr);
	headless_show(source);
	// Generous: a busy machine may draw slowly, and only the count of frames matters.
	ASSERT_TRUE(headless_wait_renders(source, frames_to_render, 300000));
	expect_canvas_shows(canvas_width, canvas_height, 160, 96, quadrants_of(160, 96), true);
	ASSERT_TRUE(headless_remove_source(source, 20000));

	std::vector<std::string> failures;
	for (const headless_log_line &line : headless_log_since(&host, 0))
		if (line.level <= LOG_ERROR)
			failures.push_back(line.text);
	EXPECT_EQ(failures, (std::vector<std::string>{
				"Failed to create shared memory",
				"The shared memory /dev/shm/qrm_grabber could not be created: Permission denied (13); "
				"trying again every frame, logged again only if the error changes"}));
	EXPECT_EQ(headless_host_stop(&host), 0) << "blocks left in libobs's allocator after obs_shutdown";
}

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i + 1 < argc; i += 2)
		if (strcmp(argv[i], "--plugin") == 0)
			plugin_path = argv[i + 1];
	if (!plugin_path) {
		fprintf(stderr, "usage: %s --plugin PATH\n", argv[0]);
		return 2;
	}
	return RUN_ALL_TESTS();
}
