// Whole frames against a writer that tears them on purpose, and the completion mark
// ("qrm_grabber.done") made by hand: honest, absent, refused, lying, or shrinking under the reader.
// A frame whose every byte carries its frame number's low byte shows a tear at once.

#include <qrm_reader.h>

#include "process-identity.h"

#include "little-endian.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;
using test_clock = std::chrono::steady_clock;

constexpr uint32_t mark_magic = 0x444D5251u;

struct mark_fields {
	uint32_t magic = mark_magic;
	uint32_t version = 1;
	uint32_t contested = 0;
	uint32_t owner_pid = (uint32_t)getpid();
	uint64_t begin = 0x1234567800000001ull;
	uint32_t header[4] = {};
	uint64_t end = 0x1234567800000001ull;
	uint64_t owner_start = 0;
};

std::vector<uint8_t> mark_bytes(const mark_fields &m)
{
	std::vector<uint8_t> b(64, 0);
	put32(b.data(), m.magic);
	put32(b.data() + 4, m.version);
	put32(b.data() + 8, m.contested);
	put32(b.data() + 12, m.owner_pid);
	put64(b.data() + 16, m.begin);
	for (int i = 0; i < 4; i++)
		put32(b.data() + 24 + 4 * i, m.header[i]);
	put64(b.data() + 40, m.end);
	put64(b.data() + 48, m.owner_start);
	return b;
}

// A section and a companion under the real names, written as the publisher writes them: the
// section through a mapping, the companion with pwrite.
class WholeFrames : public testing::Test {
      protected:
	void SetUp() override
	{
		shm_unlink("/qrm_grabber");
		shm_unlink("/qrm_grabber.done");
		reader = qrm_reader_create(0);
		ASSERT_NE(reader, nullptr);
	}

	void TearDown() override
	{
		// Children a case left unreaped on purpose.
		while (waitpid(-1, nullptr, WNOHANG) > 0) {
		}
		stop_writer();
		qrm_reader_destroy(reader);
		if (section)
			munmap(section, section_size);
		if (section_fd >= 0)
			close(section_fd);
		if (companion_fd >= 0)
			close(companion_fd);
		shm_unlink("/qrm_grabber");
		shm_unlink("/qrm_grabber.done");
		shm_unlink("/qrm_grabber.done.link");
	}

	void make_section(uint32_t w, uint32_t h)
	{
		width = w;
		height = h;
		section_size = 16 + (size_t)w * 4 * h;
		section_fd = shm_open("/qrm_grabber", O_RDWR | O_CREAT | O_EXCL, 0600);
		ASSERT_GE(section_fd, 0);
		ASSERT_EQ(ftruncate(section_fd, (off_t)section_size), 0);
		void *view = mmap(nullptr, section_size, PROT_READ | PROT_WRITE, MAP_SHARED, section_fd, 0);
		ASSERT_NE(view, MAP_FAILED);
		section = static_cast<uint8_t *>(view);
	}

	void make_companion(const std::vector<uint8_t> &bytes, unsigned mode = 0600)
	{
		companion_fd = shm_open("/qrm_grabber.done", O_RDWR | O_CREAT | O_EXCL, mode);
		ASSERT_GE(companion_fd, 0);
		ASSERT_EQ(fchmod(companion_fd, mode), 0);
		ASSERT_EQ(pwrite(companion_fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
	}

	// One publication: begin and the header in the mark, the section's header, every pixel
	// byte the number's low byte, the end in the mark.
	void publish(uint32_t number, bool marks)
	{
		const uint64_t s = 0x5EED000000000000ull | ++publications;
		if (marks) {
			uint8_t b[24];
			put64(b, s);
			const uint32_t header[4] = {width, height, width * 4, number};
			for (int i = 0; i < 4; i++)
				put32(b + 8 + 4 * i, header[i]);
			pwrite(companion_fd, b, sizeof(b), 16);
		}
		std::atomic_thread_fence(std::memory_order_release);
		const uint32_t header[4] = {width, height, width * 4, number};
		for (int i = 0; i < 4; i++)
			reinterpret_cast<std::atomic<uint32_t> *>(section)[i].store(header[i],
										    std::memory_order_relaxed);
		for (uint32_t y = 0; y < height; y++)
			memset(section + 16 + (size_t)y * width * 4, (int)(number & 0xFF), (size_t)width * 4);
		std::atomic_thread_fence(std::memory_order_release);
		if (marks) {
			uint8_t b[8];
			put64(b, s);
			pwrite(companion_fd, b, sizeof(b), 40);
		}
	}

	// Publications `pause` apart, each written as fast as memory allows.
	void start_writer(bool marks, uint32_t first_number = 1, milliseconds pause = milliseconds(5))
	{
		writing = true;
		writer = std::thread([this, marks, first_number, pause] {
			for (uint32_t number = first_number; writing; number++) {
				publish(number, marks);
				std::this_thread::sleep_for(pause);
			}
		});
	}

	void stop_writer()
	{
		writing = false;
		if (writer.joinable())
			writer.join();
	}

	qrm_reader_integrity integrity()
	{
		qrm_reader_integrity got;
		qrm_reader_get_integrity(reader, &got);
		return got;
	}

	static bool whole(const std::vector<uint8_t> &pixels, size_t bytes, uint32_t number)
	{
		for (size_t i = 0; i < bytes; i++)
			if (pixels[i] != (uint8_t)number)
				return false;
		return true;
	}

	struct tally {
		int frames = 0;
		int torn = 0;
		// Torn frames that the mark was said to prove.
		int torn_proven = 0;
	};

	// Copies for a while, as fast as the reader hands frames out, and tallies each frame number
	// once: the same frame copied again says nothing new.
	tally read_for(milliseconds how_long)
	{
		tally t;
		std::vector<uint8_t> pixels((size_t)width * 4 * height);
		bool have_last = false;
		uint32_t last = 0;
		const test_clock::time_point until = test_clock::now() + how_long;
		while (test_clock::now() < until) {
			const uint64_t proven_before = integrity().frames_proven;
			qrm_frame_header header;
			if (qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), &header) != QRM_READER_FRAME)
				continue;
			if (have_last && header.frame_number == last)
				continue;
			have_last = true;
			last = header.frame_number;
			t.frames++;
			if (!whole(pixels, pixels.size(), header.frame_number)) {
				t.torn++;
				t.torn_proven += integrity().frames_proven != proven_before;
			}
		}
		return t;
	}

	qrm_reader *reader = nullptr;
	int section_fd = -1, companion_fd = -1;
	uint8_t *section = nullptr;
	size_t section_size = 0;
	uint32_t width = 0, height = 0;
	uint64_t publications = 0;
	std::atomic<bool> writing{false};
	std::thread writer;
};

TEST_F(WholeFrames, WithTheMarkNoTornFrameIsHandedOut)
{
	ASSERT_NO_FATAL_FAILURE(make_section(1280, 720));
	ASSERT_NO_FATAL_FAILURE(make_companion(mark_bytes({})));
	start_writer(true);
	const tally t = read_for(milliseconds(1500));
	stop_writer();

	const qrm_reader_integrity seen = integrity();
	printf("with the mark: %d frames, %d torn; proven %llu, verified %llu, torn copies rejected %llu\n", t.frames,
	       t.torn, (unsigned long long)seen.frames_proven, (unsigned long long)seen.frames_verified,
	       (unsigned long long)seen.torn_rejected);
	// How many frames a busy machine lets through is the scheduler's affair; that none is torn
	// is the mark's.
	EXPECT_GT(t.frames, 0);
	EXPECT_EQ(t.torn, 0);
	EXPECT_GT(seen.frames_proven, 0u);
}

TEST_F(WholeFrames, WithoutTheMarkTheFallbackRejectsTornCopies)
{
	ASSERT_NO_FATAL_FAILURE(make_section(1280, 720));
	// Faster than 60 fps; the fallback's two waits and two reads of a frame take a few
	// milliseconds, which a writer 5 ms apart would nearly always overlap.
	start_writer(false, 1, milliseconds(12));
	const tally t = read_for(milliseconds(1500));
	stop_writer();

	const qrm_reader_integrity seen = integrity();
	printf("without the mark: %d frames, %d torn; verified %llu, torn copies rejected %llu\n", t.frames, t.torn,
	       (unsigned long long)seen.frames_verified, (unsigned long long)seen.torn_rejected);
	EXPECT_GT(t.frames, 0);
	EXPECT_EQ(seen.frames_proven, 0u);
	// How many copies the writer overlaps, and whether a writer thread that loses its processor
	// in the middle of a frame for both of the fallback's waits gets a torn frame past it, is the
	// scheduler's affair: scripts/whole-frames.sh measures the rates. What the fallback does with
	// a tear it can see is held by the paused-writer test, on cue.
}

// A mark left by a publisher that died, its pid taken by a live process (here: this one), while a
// writer without marks goes through the very number the mark names: never proven.
TEST_F(WholeFrames, AStaleMarkIsNotBelievedWhenAWriterWithoutMarksReachesItsNumber)
{
	ASSERT_NO_FATAL_FAILURE(make_section(640, 360));
	mark_fields stale;
	const uint32_t named[4] = {640, 360, 2560, 40};
	memcpy(stale.header, named, sizeof(named));
	ASSERT_NO_FATAL_FAILURE(make_companion(mark_bytes(stale)));
	start_writer(false, 1);
	const tally t = read_for(milliseconds(600));
	stop_writer();
	EXPECT_EQ(t.torn_proven, 0);
	EXPECT_EQ(integrity().frames_proven, 0u) << "of " << t.frames << " frames";
}

// The companion cut to nothing and restored under the reader while an honest writer publishes.
TEST_F(WholeFrames, ACompanionShrinkingUnderTheReaderNeverProvesATornFrame)
{
	ASSERT_NO_FATAL_FAILURE(make_section(640, 360));
	const std::vector<uint8_t> fresh = mark_bytes({});
	ASSERT_NO_FATAL_FAILURE(make_companion(fresh));
	start_writer(true);
	std::atomic<bool> toggling{true};
	std::thread toggler([&] {
		while (toggling) {
			ftruncate(companion_fd, 0);
			std::this_thread::sleep_for(std::chrono::microseconds(700));
			pwrite(companion_fd, fresh.data(), 16, 0);
			ftruncate(companion_fd, 64);
			std::this_thread::sleep_for(std::chrono::microseconds(900));
		}
	});
	const tally t = read_for(milliseconds(1500));
	toggling = false;
	toggler.join();
	stop_writer();
	EXPECT_GT(t.frames, 5);
	EXPECT_EQ(t.torn_proven, 0);
}

pid_t a_dead_pid()
{
	const pid_t child = fork();
	if (child == 0)
		_exit(0);
	waitpid(child, nullptr, 0);
	return child;
}

// A child that exited and that its parent (this test) has not reaped yet: it still answers
// kill() and keeps its /proc entry.
pid_t a_zombie_pid()
{
	const pid_t child = fork();
	if (child == 0)
		_exit(0);
	siginfo_t info;
	waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT);
	return child;
}

class HostileCompanion;

enum companion_outcome {
	// The mark proves the copy.
	PROVEN,
	// Nothing names the frame that can be trusted: settled and verified.
	VERIFIED,
	// The mark calls the frame unfinished: nothing is handed out, and the reason says why.
	REFUSED,
};

struct companion_case {
	const char *name;
	// Puts the companion, or something else, under its name; the section holds frame 7 of 64x32.
	std::function<void(HostileCompanion *)> plant;
	companion_outcome outcome;
	const char *reason = "";
};

class HostileCompanion : public WholeFrames, public testing::WithParamInterface<companion_case> {
      public:
	void plant_bytes(const std::vector<uint8_t> &bytes, unsigned mode = 0600) { make_companion(bytes, mode); }
	int fd() const { return companion_fd; }
};

void PrintTo(const companion_case &c, std::ostream *os)
{
	*os << c.name;
}

mark_fields honest()
{
	mark_fields m;
	const uint32_t h[4] = {64, 32, 256, 7};
	memcpy(m.header, h, sizeof(h));
	return m;
}

std::function<void(HostileCompanion *)> plant_honest_with(std::function<void(mark_fields &)> change)
{
	return [change](HostileCompanion *t) {
		mark_fields m = honest();
		change(m);
		t->plant_bytes(mark_bytes(m));
	};
}

// Each one is either the honest mark, which proves the copy, or falls back at worst: the frame is
// handed out exactly, verified; or it is a mark that calls this very frame unfinished, and then
// no frame is handed out at all.
TEST_P(HostileCompanion, AtWorstTheReaderFallsBack)
{
	const companion_case &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(make_section(64, 32));
	publish(7, false);
	ASSERT_NO_FATAL_FAILURE(c.plant(this));

	std::vector<uint8_t> pixels(64 * 32 * 4);
	for (int copy = 0; copy < 2; copy++) {
		qrm_frame_header header;
		const int result = qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), &header);
		if (c.outcome == REFUSED) {
			EXPECT_EQ(result, QRM_READER_TIMEOUT) << "copy " << copy;
			EXPECT_STREQ(qrm_reader_reason(reader), c.reason);
			continue;
		}
		ASSERT_EQ(result, QRM_READER_FRAME) << "copy " << copy;
		EXPECT_TRUE(whole(pixels, pixels.size(), 7));
	}
	const qrm_reader_integrity seen = integrity();
	EXPECT_EQ(seen.frames_proven, c.outcome == PROVEN ? 2u : 0u);
	EXPECT_EQ(seen.frames_verified, c.outcome == VERIFIED ? 2u : 0u);
	EXPECT_EQ(seen.torn_rejected, 0u);
}

uint64_t own_start_time()
{
	return qrm_process_start_time((uint32_t)getpid());
}

const companion_case companion_rows[] = {
    {"honest", plant_honest_with([](mark_fields &) {}), PROVEN},
    {"honest_with_its_start_time", plant_honest_with([](mark_fields &m) { m.owner_start = own_start_time(); }), PROVEN},
    {"none", [](HostileCompanion *) {}, VERIFIED},
    {"too_small",
     [](HostileCompanion *t) {
	     std::vector<uint8_t> b = mark_bytes(honest());
	     b.resize(40);
	     t->plant_bytes(b);
     },
     VERIFIED},
    {"group_readable", [](HostileCompanion *t) { t->plant_bytes(mark_bytes(honest()), 0640); }, VERIFIED},
    {"another_owner",
     [](HostileCompanion *t) {
	     t->plant_bytes(mark_bytes(honest()));
	     // Only root can give an object away; any other user gets a world-readable one instead.
	     if (fchown(t->fd(), geteuid() + 1, (gid_t)-1) != 0)
		     fchmod(t->fd(), 0604);
     },
     VERIFIED},
    {"fifo", [](HostileCompanion *) { ASSERT_EQ(mkfifo("/dev/shm/qrm_grabber.done", 0600), 0); }, VERIFIED},
    {"two_links",
     [](HostileCompanion *t) {
	     t->plant_bytes(mark_bytes(honest()));
	     ASSERT_EQ(link("/dev/shm/qrm_grabber.done", "/dev/shm/qrm_grabber.done.link"), 0);
     },
     VERIFIED},
    {"wrong_magic", plant_honest_with([](mark_fields &m) { m.magic = 0x51524D44; }), VERIFIED},
    {"another_version", plant_honest_with([](mark_fields &m) { m.version = 2; }), VERIFIED},
    {"contested", plant_honest_with([](mark_fields &m) { m.contested = 1; }), VERIFIED},
    {"no_begin", plant_honest_with([](mark_fields &m) { m.begin = m.end = 0; }), VERIFIED},
    {"dead_owner",
     [](HostileCompanion *t) {
	     const pid_t dead = a_dead_pid();
	     plant_honest_with([dead](mark_fields &m) { m.owner_pid = (uint32_t)dead; })(t);
     },
     VERIFIED},
    {"owner_pid_0_names_a_process_group", plant_honest_with([](mark_fields &m) { m.owner_pid = 0; }), VERIFIED},
    {"owner_pid_negative", plant_honest_with([](mark_fields &m) { m.owner_pid = 0xFFFFFFFFu; }), VERIFIED},
    {"names_another_frame", plant_honest_with([](mark_fields &m) { m.header[3] = 8; }), VERIFIED},
    // The id of a live process (this one) but another start time: its owner died and the id was
    // given to someone else since.
    {"owner_id_reused", plant_honest_with([](mark_fields &m) { m.owner_start = own_start_time() + 1; }), VERIFIED},
    {"never_finishes", plant_honest_with([](mark_fields &m) { m.end = m.begin + 1; }), REFUSED,
     "the publisher is still writing frame 7"},
    {"owner_died_mid_frame",
     [](HostileCompanion *t) {
	     const pid_t dead = a_dead_pid();
	     plant_honest_with([dead](mark_fields &m) {
		     m.owner_pid = (uint32_t)dead;
		     m.end = m.begin + 1;
	     })(t);
     },
     REFUSED, "the publisher stopped in the middle of frame 7"},
    {"owner_killed_not_yet_reaped_mid_frame",
     [](HostileCompanion *t) {
	     const pid_t zombie = a_zombie_pid();
	     plant_honest_with([zombie](mark_fields &m) {
		     m.owner_pid = (uint32_t)zombie;
		     m.owner_start = qrm_process_start_time((uint32_t)zombie);
		     m.end = m.begin + 1;
	     })(t);
     },
     REFUSED, "the publisher stopped in the middle of frame 7"},
    {"owner_id_reused_mid_frame", plant_honest_with([](mark_fields &m) {
	     m.owner_start = own_start_time() + 1;
	     m.end = m.begin + 1;
     }),
     REFUSED, "the publisher stopped in the middle of frame 7"},
    {"unfinished_names_another_frame", plant_honest_with([](mark_fields &m) {
	     m.header[3] = 8;
	     m.end = m.begin + 1;
     }),
     VERIFIED},
};

INSTANTIATE_TEST_SUITE_P(Companions, HostileCompanion, testing::ValuesIn(companion_rows),
			 [](const testing::TestParamInfo<companion_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
