// The publisher's failure paths, with the platform call made to fail on demand.

#include "shared-frame-fixture.h"

#include "platform/shm-platform.h"

#include <ostream>
#include <string>

namespace {

struct open_failure_case {
	const char *name;
	const char *failing_op;
	unsigned long code;
	bool through_publish;
	obs_double::log_line logged;
	std::vector<std::string> calls;
};

void PrintTo(const open_failure_case &c, std::ostream *os)
{
	*os << c.name;
}

class OpenFailure : public SharedFrameTest, public ::testing::WithParamInterface<open_failure_case> {};

TEST_P(OpenFailure, LeavesTheRegionClosedAndNothingBehind)
{
	const open_failure_case &c = GetParam();
	make_frame(3, 2, 0x10);
	filter.frame_count = 5;
	recording_platform::fail(c.failing_op, c.code);

	EXPECT_FALSE(c.through_publish ? publish_frame(&filter, 3, 2) : open_shared_memory(&filter, 3, 2));

	EXPECT_EQ(obs_double::logs(), log_lines{c.logged});
	EXPECT_EQ(recording_platform::calls(), c.calls);
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(filter.shm_view, nullptr);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_EQ(filter.frame_count, 5u);
	if (!recording_platform::closed().empty())
		EXPECT_EQ(recording_platform::closed(), std::vector<void *>{recording_platform::last_created()});
	// Nothing holds the section any more, so on every platform it is gone.
	EXPECT_FALSE(section_exists());
}

const std::vector<std::string> create_calls = {"create_or_open 40"};
// The error code is taken before anything else can overwrite it, then the handle is closed.
const std::vector<std::string> map_calls = {"create_or_open 40", "map 40", "last_error", "close"};

const open_failure_case open_failure_rows[] = {
    {"create", "create_or_open", 5, false, {LOG_ERROR, "Failed to create shared memory"}, create_calls},
    {"create_via_publish", "create_or_open", 5, true, {LOG_ERROR, "Failed to create shared memory"}, create_calls},
    {"map", "map", 1455, false, {LOG_ERROR, "Failed to map shared memory: 1455"}, map_calls},
    {"map_via_publish", "map", 1455, true, {LOG_ERROR, "Failed to map shared memory: 1455"}, map_calls},
};
INSTANTIATE_TEST_SUITE_P(Rows, OpenFailure, ::testing::ValuesIn(open_failure_rows), row_name);

TEST_F(SharedFrameTest, FailedCloseIsLoggedWithItsCodeAndTheHandleIsForgotten)
{
	make_frame(3, 2, 0x20);
	ASSERT_TRUE(publish_frame(&filter, 3, 2));
	ASSERT_TRUE(probe_open(&reader));
	clear_records();
	recording_platform::fail("close", 6);

	EXPECT_TRUE(close_shared_memory(&filter));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_ERROR, "Failed to close the shared memory: 6"}}));
	EXPECT_EQ(recording_platform::calls(), (std::vector<std::string>{"flush 16", "unmap", "close", "last_error"}));
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(filter.shm_view, nullptr);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_EQ(probe_bytes(&reader, 0, 16), closed_mark_bytes());
}

TEST_F(SharedFrameTest, RegionMarkedOpenWithoutAViewWritesNothingAndLetsTheHandleGo)
{
	make_frame(1, 1, 0x30);
	filter.frame_count = 9;
	filter.shm_handle = shm_platform->create_or_open(&filter.shm_slot, 20);
	ASSERT_NE(filter.shm_handle, nullptr);
	filter.shm_connected = true;
	ASSERT_TRUE(probe_open(&reader));
	clear_records();

	EXPECT_FALSE(publish_frame(&filter, 1, 1));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_ERROR, "Shared memory view is not mapped"}}));
	EXPECT_EQ(recording_platform::calls(), std::vector<std::string>{"close"});
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_EQ(filter.frame_count, 9u);
	EXPECT_EQ(probe_bytes(&reader, 0, 20), std::vector<uint8_t>(20, 0));
}

} // namespace
