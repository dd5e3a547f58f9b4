/*
 * Checks how filter instances are claimed, created and destroyed, with recording doubles standing
 * in for libobs and the shared section. A table of scenarios replays creates and destroys on a few
 * slots and compares the record, the claim flag and the log after each step, while the separate
 * tests look at call order, the bytes left in the region and races between threads. All of them
 * share the process-wide flag filter_instance_active and the doubles' records, so a test has to
 * destroy its instances before the fixture's teardown checks for leftovers. Records are cleared
 * just before an action when only its own calls are to be compared.
 */
#include "plugin-fixture.h"
#include "shared-frame.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using obs_double::log_line;

namespace {

const log_line only_one_warning{LOG_WARNING, "QRM+ Frame grabber: Only one instance allowed"};
const log_line texrender_error{LOG_ERROR, "Failed to create texture renderer"};
const log_line alloc_error{LOG_ERROR, "Failed to allocate filter data"};

enum class op { create, destroy, destroy_null };
enum class outcome { active, inert, none };

// Each step starts from reset doubles, so logs lists only the lines this step writes, in order,
// and an empty list means it must be silent.
struct step {
	op action;
	int slot;            // which of the scenario's instances the step creates or destroys
	const char *failing; // a host call that fails during this step, or null
	outcome result;      // for create: what the call returned
	bool flag_after;     // filter_instance_active after the step
	std::vector<log_line> logs;
};

// The steps build on each other through the slots and the claim flag, and must leave every slot
// destroyed.
struct scenario {
	const char *name;
	std::vector<step> steps;
};

// Only the active instance gives the claim back. In the third scenario destroying slot 0 clears
// the flag, slot 2 then claims it, and destroying the inert slot 1 must still leave it true. A
// failed create leaves the flag as it was before the step: false when slot 0 gets no renderer,
// true when the allocation for slot 2 fails beside the active slot 1.
const scenario scenarios[] = {
    {"first instance is active, silently",
     {{op::create, 0, nullptr, outcome::active, true, {}}, {op::destroy, 0, nullptr, outcome::none, false, {}}}},
    {"second and third instances are inert and warn",
     {{op::create, 0, nullptr, outcome::active, true, {}},
      {op::create, 1, nullptr, outcome::inert, true, {only_one_warning}},
      {op::create, 2, nullptr, outcome::inert, true, {only_one_warning}},
      {op::destroy, 2, nullptr, outcome::none, true, {}},
      {op::destroy, 1, nullptr, outcome::none, true, {}},
      {op::destroy, 0, nullptr, outcome::none, false, {}}}},
    {"destroying the active one frees the claim for the next create",
     {{op::create, 0, nullptr, outcome::active, true, {}},
      {op::create, 1, nullptr, outcome::inert, true, {only_one_warning}},
      {op::destroy, 0, nullptr, outcome::none, false, {}},
      {op::create, 2, nullptr, outcome::active, true, {}},
      {op::destroy, 1, nullptr, outcome::none, true, {}},
      {op::destroy, 2, nullptr, outcome::none, false, {}}}},
    {"texture renderer failure gives the claim back",
     {{op::create, 0, "gs_texrender_create", outcome::none, false, {texrender_error}},
      {op::create, 1, nullptr, outcome::active, true, {}},
      {op::destroy, 1, nullptr, outcome::none, false, {}}}},
    {"record allocation failure leaves the flag alone",
     {{op::create, 0, "bmalloc", outcome::none, false, {alloc_error}},
      {op::create, 1, nullptr, outcome::active, true, {}},
      {op::create, 2, "bmalloc", outcome::none, true, {alloc_error}},
      {op::destroy, 1, nullptr, outcome::none, false, {}}}},
    {"destroy of null does nothing",
     {{op::destroy_null, 0, nullptr, outcome::none, false, {}},
      {op::create, 0, nullptr, outcome::active, true, {}},
      {op::destroy_null, 0, nullptr, outcome::none, true, {}},
      {op::destroy, 0, nullptr, outcome::none, false, {}}}},
};

class LifecycleTable : public PluginTest, public ::testing::WithParamInterface<scenario> {};

TEST_P(LifecycleTable, FollowsTheSingleInstanceRule)
{
	// The table uses slots 0 to 2; a scenario with a higher slot number needs a larger array.
	image_capture_filter_data *slots[3] = {};
	for (size_t i = 0; i < GetParam().steps.size(); i++) {
		const step &s = GetParam().steps[i];
		SCOPED_TRACE("step " + std::to_string(i));
		// Without this reset the counts below would include earlier steps. An active create must
		// make one renderer in its own step, an inert one none.
		obs_double::reset();
		if (s.failing)
			obs_double::fail(s.failing);

		switch (s.action) {
		case op::create:
			slots[s.slot] = create_instance();
			switch (s.result) {
			case outcome::none:
				EXPECT_EQ(slots[s.slot], nullptr);
				break;
			case outcome::active:
				// An assertion rather than an expectation, because the next lines dereference the
				// record.
				ASSERT_NE(slots[s.slot], nullptr);
				EXPECT_TRUE(slots[s.slot]->is_primary);
				EXPECT_NE(slots[s.slot]->texrender, nullptr);
				EXPECT_EQ(obs_double::count("gs_texrender_create"), 1u);
				break;
			case outcome::inert:
				ASSERT_NE(slots[s.slot], nullptr);
				EXPECT_FALSE(slots[s.slot]->is_primary);
				EXPECT_EQ(obs_double::count("gs_texrender_create"), 0u);
				break;
			}
			// Both active and inert records keep their source; only a failed create has no record
			// to look at.
			if (slots[s.slot])
				EXPECT_EQ(slots[s.slot]->source, obs_double::filter_source());
			break;
		case op::destroy:
			image_capture_filter_destroy(slots[s.slot]);
			slots[s.slot] = nullptr;
			break;
		case op::destroy_null:
			image_capture_filter_destroy(nullptr);
			// Destroying null must return before it enters graphics or frees anything.
			EXPECT_TRUE(obs_double::calls().empty());
			break;
		}

		EXPECT_EQ(filter_instance_active.load(), s.flag_after);
		EXPECT_EQ(obs_double::logs(), s.logs);
	}
	// A forgotten instance could keep the claim and make the tests after it fail.
	for (image_capture_filter_data *left : slots)
		ASSERT_EQ(left, nullptr) << "the scenario must destroy what it creates";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LifecycleTable, ::testing::ValuesIn(scenarios), row_name);

using LifecycleTest = PluginTest;

// Creation makes only the texture renderer. The staging surface, the pixel buffer and the region
// wait for the first frame, when the size is known.
TEST_F(LifecycleTest, ActiveInstanceGetsABgraRendererWithoutDepth)
{
	image_capture_filter_data *filter = create_instance();
	ASSERT_NE(filter, nullptr);
	const auto &calls = obs_double::calls();
	const auto create =
	    std::find_if(calls.begin(), calls.end(), [](const auto &c) { return c.name == "gs_texrender_create"; });
	// Stops here if the call is absent, since the end iterator must not be dereferenced.
	ASSERT_NE(create, calls.end());
	EXPECT_EQ(create->args, std::to_string(GS_BGRA) + " " + std::to_string(GS_ZS_NONE));
	EXPECT_EQ(filter->frame_count, 0u);
	EXPECT_FALSE(filter->shm_connected);
	EXPECT_EQ(filter->stagesurface, nullptr);
	EXPECT_EQ(filter->image_data, nullptr);
	EXPECT_EQ(filter->width, 0u);
	image_capture_filter_destroy(filter);
}

TEST_F(LifecycleTest, InertRecordHoldsNothingButItsSource)
{
	image_capture_filter_data *active = create_instance();
	image_capture_filter_data *inert = create_instance();
	ASSERT_NE(inert, nullptr);

	// The inert record is compared byte for byte, padding included, so the expected one is filled
	// with memset before its source is set. A field that an inert create sets to anything but zero
	// fails this test.
	image_capture_filter_data expected;
	memset(&expected, 0, sizeof(expected));
	expected.source = obs_double::filter_source();
	EXPECT_EQ(memcmp(inert, &expected, sizeof(expected)), 0);

	obs_double::clear_records();
	image_capture_filter_destroy(inert);
	// An inert instance only frees its record: no GPU work, no region, no log.
	EXPECT_EQ(obs_double::call_names(), std::vector<std::string>{"bfree"});
	EXPECT_TRUE(obs_double::logs().empty());
	EXPECT_TRUE(filter_instance_active.load());
	image_capture_filter_destroy(active);
}

TEST_F(LifecycleTest, DestroyBeforeAnyFrameReleasesTheRendererInsideGraphicsSilently)
{
	image_capture_filter_data *filter = create_instance();
	obs_double::clear_records();
	image_capture_filter_destroy(filter);

	EXPECT_EQ(obs_double::call_names(), (std::vector<std::string>{"obs_enter_graphics", "gs_texrender_destroy",
								      "obs_leave_graphics", "bfree"}));
	// Index 1 is gs_texrender_destroy in the list just compared.
	EXPECT_TRUE(obs_double::calls()[1].in_graphics);
	EXPECT_TRUE(obs_double::logs().empty());
	EXPECT_TRUE(shm_double::calls().empty()) << "nothing was open, so nothing is written";
}

TEST_F(LifecycleTest, DestroyOfABuiltInstanceReleasesEverythingInOrderAndLeavesTheClosedMark)
{
	// Builds by hand what a 4x2 frame would leave: a surface, a buffer of 4 * 2 * 4 = 32 bytes,
	// and a region opened by publish_frame.
	image_capture_filter_data *filter = create_instance();
	filter->width = 4;
	filter->height = 2;
	filter->stagesurface = gs_stagesurface_create(4, 2, GS_BGRA);
	filter->image_data = static_cast<uint8_t *>(bzalloc(4 * 2 * 4));
	memset(filter->image_data, 0x5A, 4 * 2 * 4);
	ASSERT_TRUE(publish_frame(filter, 4, 2));
	// The reader keeps the section alive, so its bytes can still be examined after the filter has
	// let go.
	shm_double::hold_as_reader(true);
	obs_double::clear_records();

	image_capture_filter_destroy(filter);

	// The two bfree calls are for the pixel buffer and the record, and both come after graphics
	// has been left.
	EXPECT_EQ(obs_double::call_names(),
		  (std::vector<std::string>{"obs_enter_graphics", "gs_texrender_destroy", "gs_stagesurface_destroy",
					    "obs_leave_graphics", "bfree", "bfree"}));
	for (const auto &c : obs_double::calls())
		if (c.name.rfind("gs_", 0) == 0)
			EXPECT_TRUE(c.in_graphics) << c.name;
	EXPECT_EQ(obs_double::logs(), (std::vector<log_line>{{LOG_INFO, "Closed the shared memory"}}));

	const std::vector<uint8_t> &region = shm_double::bytes();
	// The closed mark fills the 16-byte header: three words of all ones, then a zero frame number.
	// The pixels start right behind it, at offset 16.
	EXPECT_EQ(read_u32(region, 0), 0xFFFFFFFFu);
	EXPECT_EQ(read_u32(region, 4), 0xFFFFFFFFu);
	EXPECT_EQ(read_u32(region, 8), 0xFFFFFFFFu);
	EXPECT_EQ(read_u32(region, 12), 0u);
	EXPECT_EQ(region[16], 0x5A) << "the last frame stays behind the closed mark";
	EXPECT_EQ(shm_double::open_handles(), 0);
	shm_double::hold_as_reader(false);
}

// Each thread writes only its own element of made, so the results need no lock; joining the
// threads makes them visible here.
TEST_F(LifecycleTest, ConcurrentCreatesClaimTheInstanceExactlyOnce)
{
	constexpr int threads = 8;
	for (int round = 0; round < 50; round++) {
		image_capture_filter_data *made[threads] = {};
		// Holds the workers back until all are started, so that their creates overlap instead of
		// running one after another.
		std::atomic<bool> go{false};
		std::vector<std::thread> workers;
		for (int i = 0; i < threads; i++)
			workers.emplace_back([&, i] {
				while (!go.load())
					std::this_thread::yield();
				made[i] = create_instance();
			});
		go.store(true);
		for (auto &w : workers)
			w.join();

		int active = 0;
		for (image_capture_filter_data *f : made)
			active += f && f->is_primary;
		ASSERT_EQ(active, 1) << "round " << round;

		// Destroying in array order puts inert instances before or after the active one, depending
		// on which thread won.
		for (image_capture_filter_data *f : made)
			image_capture_filter_destroy(f);
		ASSERT_FALSE(filter_instance_active.load());
		obs_double::reset();
	}
}

// OBS destroys a removed filter on its own thread, so a filter added meanwhile is created while
// the old one is still letting go of its section. It must not capture into that section, which
// the old one is about to mark closed.
TEST_F(LifecycleTest, InstanceCreatedWhileTheActiveOneIsBeingDestroyedStaysInert)
{
	image_capture_filter_data *old_one = create_instance();
	// One rendered frame opens the section, so that the destroy below has something to mark
	// closed.
	image_capture_filter_video_render(old_one, obs_double::handed_effect());
	ASSERT_TRUE(old_one->shm_connected);
	shm_double::hold_as_reader(true);
	obs_double::clear_records();

	image_capture_filter_data *added_meanwhile = nullptr;
	// Runs the second create and render at the point where the destroy enters graphics. Joining
	// inside the hook makes the overlap the same on every run.
	obs_double::before_next("obs_enter_graphics", [&] {
		std::thread adder([&] {
			added_meanwhile = create_instance();
			image_capture_filter_video_render(added_meanwhile, obs_double::handed_effect());
		});
		adder.join();
	});
	image_capture_filter_destroy(old_one);

	ASSERT_NE(added_meanwhile, nullptr);
	EXPECT_FALSE(added_meanwhile->is_primary);
	// The claim was held during the overlap, which made the newcomer inert, and is free once the
	// destroy returns.
	EXPECT_FALSE(filter_instance_active.load());
	EXPECT_EQ(obs_double::logs(),
		  (std::vector<log_line>{only_one_warning, {LOG_INFO, "Closed the shared memory"}}));
	EXPECT_EQ(read_u32(shm_double::bytes(), 0), 0xFFFFFFFFu) << "the closed mark stays for the reader";

	// The next filter added captures, and its frames reach the name.
	image_capture_filter_data *next = create_instance();
	ASSERT_TRUE(next && next->is_primary);
	image_capture_filter_video_render(next, obs_double::handed_effect());
	// The new header replaces the closed mark: width 64, and a frame number starting again at 0.
	EXPECT_EQ(read_u32(shm_double::bytes(), 0), 64u);
	EXPECT_EQ(read_u32(shm_double::bytes(), 12), 0u);

	image_capture_filter_destroy(added_meanwhile);
	image_capture_filter_destroy(next);
	shm_double::hold_as_reader(false);
}

TEST_F(LifecycleTest, NewActiveInstanceCountsFramesFromZero)
{
	image_capture_filter_data *first = create_instance();
	// A value no fresh record has, so a count carried over to the second instance would show.
	first->frame_count = 41;
	image_capture_filter_destroy(first);
	image_capture_filter_data *second = create_instance();
	EXPECT_EQ(second->frame_count, 0u);
	image_capture_filter_destroy(second);
}

} // namespace
