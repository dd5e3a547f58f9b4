#include "guarded-copy.h"

#include <setjmp.h>
#include <signal.h>
#include <string.h>

static thread_local sigjmp_buf *fault_exit;

static void on_bus_error(int signal_number)
{
	if (fault_exit)
		siglongjmp(*fault_exit, 1);
	// Not one of our copies: die of it as we would have without this handler.
	signal(signal_number, SIG_DFL);
	raise(signal_number);
}

static void catch_bus_errors()
{
	static bool installed;
	if (installed)
		return;
	struct sigaction action = {};
	action.sa_handler = on_bus_error;
	sigemptyset(&action.sa_mask);
	sigaction(SIGBUS, &action, nullptr);
	installed = true;
}

bool guarded_copy(void *to, const void *from, size_t bytes)
{
	catch_bus_errors();

	sigjmp_buf jump;
	// Saves the signal mask, so that SIGBUS is unblocked again after a jump out of its handler.
	if (sigsetjmp(jump, 1)) {
		fault_exit = nullptr;
		return false;
	}
	fault_exit = &jump;
	memcpy(to, from, bytes);
	fault_exit = nullptr;
	return true;
}
