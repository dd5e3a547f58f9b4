// Frames go into the section and come out of it through the kernel's copies where the kernel makes
// them, and through the descriptor where a sandbox refuses them (a seccomp filter in a child
// process here, as in a container). Either way, an object that someone cut short under a copy
// costs neither OBS nor a reader a signal, and neither hands on bytes the object no longer holds.

#include "image-capture-filter.h"
#include "kernel-copy.h"
#include "obs-double.h"
#include "platform/shm-platform.h"
#include "seccomp-refusal.h"
#include "section-view.h"
#include "shared-frame.h"
#include "test-rows.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

struct route_case {
	const char *name;
	// What the sandbox answers process_vm_readv and process_vm_writev with; 0: no sandbox.
	int refusal;
	const char *said;
};

const route_case route_rows[] = {
    {"kernel_copies", 0,
     "Frames go into the shared memory through process_vm_writev (from 3 MiB; smaller ones through pwrite)"},
    {"refused_with_EPERM", EPERM,
     "Frames go into the shared memory through pwrite: process_vm_writev failed (Operation not permitted)"},
    {"refused_with_ENOSYS", ENOSYS,
     "Frames go into the shared memory through pwrite: process_vm_writev failed (Function not implemented)"},
};

void PrintTo(const route_case &c, std::ostream *os)
{
	*os << c.name;
}

// Large enough for the kernel's copy, where it is allowed; smaller copies keep to the descriptor.
constexpr uint32_t width = 1024, height = 768;
// 16 bytes into the page after the pixels' last.
constexpr size_t region_bytes = 16 + (size_t)width * height * 4;
static_assert((size_t)width * height * 4 >= qrm_kernel_copy_min_bytes);

std::vector<uint8_t> frame_pixels(uint8_t seed)
{
	std::vector<uint8_t> pixels((size_t)width * height * 4);
	for (size_t i = 0; i < pixels.size(); i++)
		pixels[i] = (uint8_t)(seed + i * 13u);
	return pixels;
}

// Runs `body` in a child that refuses the kernel's copies as `route` says, so that the filter
// stays with the child. The child's failures are printed where they happen and fail the test.
void in_child(const route_case &route, const std::function<void()> &body)
{
	fflush(stdout);
	const pid_t child = fork();
	ASSERT_GE(child, 0) << strerror(errno);
	if (child == 0) {
		if (route.refusal != 0 && !refuse_kernel_copies(route.refusal)) {
			ADD_FAILURE() << "could not install the seccomp filter: " << strerror(errno);
		} else {
			EXPECT_EQ(qrm_kernel_copy_refusal(true), route.refusal);
			EXPECT_EQ(qrm_kernel_copy_refusal(false), route.refusal);
			body();
		}
		fflush(stdout);
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	if (WIFSIGNALED(status))
		FAIL() << "the child died of " << strsignal(WTERMSIG(status));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed (above)";
}

// What a reader in another process finds under the name, read through a descriptor of its own.
std::vector<uint8_t> object_bytes()
{
	const int fd = shm_open("/qrm_grabber", O_RDONLY, 0);
	if (fd < 0)
		return {};
	struct stat st = {};
	std::vector<uint8_t> bytes;
	if (fstat(fd, &st) == 0) {
		bytes.resize((size_t)st.st_size);
		if (pread(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
			bytes.clear();
	}
	close(fd);
	return bytes;
}

std::vector<uint8_t> region_of(uint32_t frame_number, const std::vector<uint8_t> &pixels)
{
	const uint32_t header[4] = {width, height, width * 4, frame_number};
	std::vector<uint8_t> bytes(sizeof(header));
	memcpy(bytes.data(), header, sizeof(header));
	bytes.insert(bytes.end(), pixels.begin(), pixels.end());
	return bytes;
}

// Another process of the same user cutting the object short.
void cut_object_to(off_t size)
{
	const int fd = shm_open("/qrm_grabber", O_RDWR, 0);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(ftruncate(fd, size), 0) << strerror(errno);
	close(fd);
}

class KernelCopyTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		shm_unlink("/qrm_grabber");
		shm_unlink("/qrm_grabber.done");
	}

	void TearDown() override
	{
		shm_unlink("/qrm_grabber");
		shm_unlink("/qrm_grabber.done");
	}

	static void skip_where_the_machine_refuses(const route_case &route)
	{
		if (route.refusal == 0 && qrm_kernel_copy_refusal(true) != 0)
			GTEST_SKIP() << "this machine refuses the kernel's copies itself";
	}
};

class CopyRoute : public KernelCopyTest, public ::testing::WithParamInterface<route_case> {};

// Decided for each object and said once: a source that changes size reopens the section often.
TEST_P(CopyRoute, FramesArriveWholeAndTheRouteIsSaidOnce)
{
	const route_case &route = GetParam();
	skip_where_the_machine_refuses(route);
	in_child(route, [&] {
		obs_double::reset();
		shm_copy_route_said = SHM_COPY_UNSAID;
		image_capture_filter_data filter = {};
		std::vector<uint8_t> first = frame_pixels(1), second = frame_pixels(2);
		filter.image_data = first.data();
		ASSERT_TRUE(publish_frame(&filter, width, height));
		close_shared_memory(&filter);
		filter.image_data = second.data();
		ASSERT_TRUE(publish_frame(&filter, width, height));

		std::vector<std::string> said;
		for (const auto &line : obs_double::logs())
			if (line.text.rfind("Frames go into", 0) == 0)
				said.push_back(line.text);
		EXPECT_EQ(said, std::vector<std::string>{route.said});
		EXPECT_EQ(object_bytes(), region_of(1, second));

		section_view view;
		char why[256];
		ASSERT_EQ(section_view_open(&view, why, sizeof(why)), SECTION_OPENED) << why;
		EXPECT_EQ(view.mapped != nullptr, route.refusal == 0);
		std::vector<uint8_t> read(region_bytes);
		EXPECT_TRUE(section_read(&view, 0, read.data(), read.size()));
		EXPECT_EQ(read, region_of(1, second));
		section_view_close(&view);
		close_shared_memory(&filter);
	});
}

INSTANTIATE_TEST_SUITE_P(Routes, CopyRoute, ::testing::ValuesIn(route_rows), row_name);

// Where another process cuts the object short, so that a copy's range begins inside it and runs
// past its new end. The kernel copies whole pages: a new end inside a page leaves the rest of that
// page copyable, into and out of bytes that the object no longer holds.
struct cut_case {
	const char *name;
	off_t size;
};

const cut_case cut_rows[] = {
    {"to_nothing", 0},
    {"into_the_header", 9},
    {"into_the_pixels_inside_a_page", 5000},
    {"at_a_page_boundary", 8192},
    {"inside_the_last_page", (off_t)region_bytes - 10},
    {"inside_the_pixels_last_page", (off_t)region_bytes - 100},
};

void PrintTo(const cut_case &c, std::ostream *os)
{
	*os << c.name;
}

using cut_param = std::tuple<route_case, cut_case>;

std::string cut_name(const ::testing::TestParamInfo<cut_param> &info)
{
	return std::string(std::get<0>(info.param).name) + "_cut_" + std::get<1>(info.param).name;
}

class CutObject : public KernelCopyTest, public ::testing::WithParamInterface<cut_param> {};

// OBS's write grows the object back, as a write through the descriptor always did, and the frame
// reaches its readers whole.
TEST_P(CutObject, ThePublisherWritesTheFrameWholeAgain)
{
	const auto &[route, cut] = GetParam();
	skip_where_the_machine_refuses(route);
	in_child(route, [&] {
		obs_double::reset();
		image_capture_filter_data filter = {};
		std::vector<uint8_t> first = frame_pixels(3), second = frame_pixels(4);
		filter.image_data = first.data();
		ASSERT_TRUE(publish_frame(&filter, width, height));
		cut_object_to(cut.size);

		filter.image_data = second.data();
		EXPECT_TRUE(publish_frame(&filter, width, height));
		EXPECT_EQ(object_bytes(), region_of(1, second));
		close_shared_memory(&filter);
	});
}

// The reader reports the shrink instead of handing on bytes past the new end; what the object
// still holds reads as before.
TEST_P(CutObject, TheReaderReportsItAndReadsWhatIsLeft)
{
	const auto &[route, cut] = GetParam();
	skip_where_the_machine_refuses(route);
	in_child(route, [&] {
		obs_double::reset();
		image_capture_filter_data filter = {};
		std::vector<uint8_t> pixels = frame_pixels(5);
		filter.image_data = pixels.data();
		ASSERT_TRUE(publish_frame(&filter, width, height));
		section_view view;
		char why[256];
		ASSERT_EQ(section_view_open(&view, why, sizeof(why)), SECTION_OPENED) << why;
		EXPECT_EQ(view.mapped != nullptr, route.refusal == 0);
		cut_object_to(cut.size);

		std::vector<uint8_t> read(pixels.size());
		EXPECT_FALSE(section_read(&view, 16, read.data(), read.size()));
		const size_t left = cut.size > 16 ? (size_t)cut.size - 16 : 0;
		if (left > 0) {
			read.assign(left, 0);
			EXPECT_TRUE(section_read(&view, 16, read.data(), left));
			EXPECT_EQ(read, std::vector<uint8_t>(pixels.begin(), pixels.begin() + (long)left));
		}
		section_view_close(&view);
		close_shared_memory(&filter);
	});
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutObject,
			 ::testing::Combine(::testing::ValuesIn(route_rows), ::testing::ValuesIn(cut_rows)), cut_name);

// Which route carries a copy of a given size, told apart by a sandbox that refuses pwrite and
// pread of the smallest size here and more: a frame the kernel carries arrives, one the descriptor
// carries is refused. The kernel takes copies from 3 MiB, each in one go: a full frame fills its
// object to the last byte, which the check after the copy must accept.
struct threshold_case {
	const char *name;
	uint32_t height;
	bool by_the_kernel;
};

const threshold_case threshold_rows[] = {
    {"a_row_below_3_MiB", 767, false},
    {"exactly_3_MiB", 768, true},
    {"a_row_above_3_MiB", 769, true},
};

void PrintTo(const threshold_case &c, std::ostream *os)
{
	*os << c.name;
}

class Threshold : public KernelCopyTest, public ::testing::WithParamInterface<threshold_case> {};

TEST_P(Threshold, DecidesTheRouteAndAFullFrameIsCopiedOnce)
{
	const threshold_case &c = GetParam();
	skip_where_the_machine_refuses(route_rows[0]);
	in_child(route_rows[0], [&] {
		ASSERT_TRUE(refuse_large_descriptor_copies(width * 4 * threshold_rows[0].height, EPERM))
		    << strerror(errno);
		obs_double::reset();
		image_capture_filter_data filter = {};
		std::vector<uint8_t> pixels((size_t)width * 4 * c.height);
		for (size_t i = 0; i < pixels.size(); i++)
			pixels[i] = (uint8_t)(i * 7u + 1);
		filter.image_data = pixels.data();

		EXPECT_EQ(publish_frame(&filter, width, c.height), c.by_the_kernel);

		section_view view;
		char why[256];
		ASSERT_EQ(section_view_open(&view, why, sizeof(why)), SECTION_OPENED) << why;
		ASSERT_EQ(view.size, 16 + pixels.size()) << "the frame fills the object to its last byte";
		std::vector<uint8_t> read(pixels.size());
		EXPECT_EQ(section_read(&view, 16, read.data(), read.size()), c.by_the_kernel);
		if (c.by_the_kernel)
			EXPECT_EQ(read, pixels);
		section_view_close(&view);
		close_shared_memory(&filter);
	});
}

INSTANTIATE_TEST_SUITE_P(Sizes, Threshold, ::testing::ValuesIn(threshold_rows), row_name);

// A sandbox may start refusing the kernel's copies after both sides made their mappings (a seccomp
// filter installed later, by the host's own code): the publisher and the reader go on through the
// descriptor.
TEST_F(KernelCopyTest, KernelCopiesRefusedAfterTheMappingFallBackToTheDescriptor)
{
	skip_where_the_machine_refuses(route_rows[0]);
	in_child(route_rows[0], [&] {
		obs_double::reset();
		image_capture_filter_data filter = {};
		std::vector<uint8_t> first = frame_pixels(6), second = frame_pixels(7);
		filter.image_data = first.data();
		ASSERT_TRUE(publish_frame(&filter, width, height));
		section_view view;
		char why[256];
		ASSERT_EQ(section_view_open(&view, why, sizeof(why)), SECTION_OPENED) << why;
		ASSERT_NE(view.mapped, nullptr);

		ASSERT_TRUE(refuse_kernel_copies(EPERM)) << strerror(errno);
		filter.image_data = second.data();
		EXPECT_TRUE(publish_frame(&filter, width, height));
		std::vector<uint8_t> read(region_bytes);
		EXPECT_TRUE(section_read(&view, 0, read.data(), read.size()));
		EXPECT_EQ(read, region_of(1, second));
		section_view_close(&view);
		close_shared_memory(&filter);
	});
}

} // namespace
