#include "guarded-copy.h"

#include <mutex>
#include <setjmp.h>
#include <signal.h>
#include <string.h>

static thread_local sigjmp_buf *volatile fault_exit;
// The program's own handler from before ours: a library must not take SIGBUS away from it.
static struct sigaction earlier_action;

static void on_bus_error(int signal_number, siginfo_t *info, void *context)
{
	if (fault_exit)
		siglongjmp(*fault_exit, 1);

	// Not one of our copies: as if our handler were not there.
	if (earlier_action.sa_flags & SA_SIGINFO) {
		earlier_action.sa_sigaction(signal_number, info, context);
	} else if (earlier_action.sa_handler != SIG_IGN && earlier_action.sa_handler != SIG_DFL) {
		earlier_action.sa_handler(signal_number);
	} else {
		// The faulting access runs again on return and dies of the default action.
		signal(signal_number, SIG_DFL);
	}
}

static void catch_bus_errors()
{
	static std::once_flag installed;
	std::call_once(installed, [] {
		struct sigaction action = {};
		action.sa_sigaction = on_bus_error;
		action.sa_flags = SA_SIGINFO | SA_NODEFER;
		sigemptyset(&action.sa_mask);
		sigaction(SIGBUS, &action, &earlier_action);
	});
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
