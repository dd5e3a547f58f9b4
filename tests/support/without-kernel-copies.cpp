// without-kernel-copies COMMAND [ARG...]: runs COMMAND, and every process it starts, with
// process_vm_readv and process_vm_writev refused (EPERM), as a container's seccomp profile refuses
// them: the plug-in and the reader library then copy through pwrite and pread, so that a benchmark
// can set that path against the kernel's copies on the same machine.
#include "seccomp-refusal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: without-kernel-copies COMMAND [ARG...]\n");
		return 2;
	}
	if (!refuse_kernel_copies(EPERM)) {
		fprintf(stderr, "without-kernel-copies: cannot install the seccomp filter: %s\n", strerror(errno));
		return 1;
	}
	execvp(argv[1], argv + 1);
	fprintf(stderr, "without-kernel-copies: cannot run %s: %s\n", argv[1], strerror(errno));
	return 127;
}
