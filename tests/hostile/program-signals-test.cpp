// The library runs inside programs that own their signals (Python's faulthandler, a JVM, GStreamer
// applications): its reads, a shrink under them included, must neither replace nor call the
// program's SIGBUS handler, nor change the signal mask.

#include <qrm_reader.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t width = 64, height = 32;
constexpr off_t section_bytes = 16 + (off_t)width * 4 * height;

volatile sig_atomic_t program_handler_calls = 0;

void program_handler(int)
{
	program_handler_calls = program_handler_calls + 1;
}

void install_program_handler()
{
	struct sigaction action = {};
	action.sa_handler = program_handler;
	sigemptyset(&action.sa_mask);
	ASSERT_EQ(sigaction(SIGBUS, &action, nullptr), 0);
}

bool program_handler_in_place()
{
	struct sigaction now = {};
	sigaction(SIGBUS, nullptr, &now);
	return !(now.sa_flags & SA_SIGINFO) && now.sa_handler == program_handler;
}

sigset_t current_mask()
{
	sigset_t mask;
	sigprocmask(SIG_BLOCK, nullptr, &mask);
	return mask;
}

// A frame under the name, then the object cut to the header alone, which a read through a
// mapping would answer with SIGBUS.
void read_through_a_shrink(qrm_reader *reader)
{
	shm_unlink("/qrm_grabber");
	const int fd = shm_open("/qrm_grabber", O_RDWR | O_CREAT | O_EXCL, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, section_bytes), 0);
	const uint32_t header[4] = {width, height, width * 4, 1};
	ASSERT_EQ(pwrite(fd, header, sizeof(header), 0), (ssize_t)sizeof(header));

	std::vector<uint8_t> pixels(section_bytes - 16);
	EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), nullptr), QRM_READER_FRAME);
	ASSERT_EQ(ftruncate(fd, 16), 0);
	EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), nullptr), QRM_READER_UNREADABLE);
	EXPECT_NE(strstr(qrm_reader_reason(reader), "shrank"), nullptr) << qrm_reader_reason(reader);
	close(fd);
	shm_unlink("/qrm_grabber");
}

TEST(ProgramSignals, TheLibraryNeverTakesOrCallsTheProgramsSigbusHandler)
{
	struct sigaction before = {};
	sigaction(SIGBUS, nullptr, &before);
	const sigset_t mask_before = current_mask();

	// Installed before the library's first read.
	ASSERT_NO_FATAL_FAILURE(install_program_handler());
	qrm_reader *reader = qrm_reader_create(0);
	ASSERT_NE(reader, nullptr);
	ASSERT_NO_FATAL_FAILURE(read_through_a_shrink(reader));
	EXPECT_TRUE(program_handler_in_place());

	// Installed again after it, as a program that sets its handlers late does.
	ASSERT_NO_FATAL_FAILURE(install_program_handler());
	ASSERT_NO_FATAL_FAILURE(read_through_a_shrink(reader));
	EXPECT_TRUE(program_handler_in_place());

	EXPECT_EQ(program_handler_calls, 0);
	const sigset_t mask_after = current_mask();
	for (int signal_number = 1; signal_number < NSIG; signal_number++)
		EXPECT_EQ(sigismember(&mask_before, signal_number), sigismember(&mask_after, signal_number))
		    << "signal " << signal_number;
	qrm_reader_destroy(reader);
	sigaction(SIGBUS, &before, nullptr);
}

} // namespace
