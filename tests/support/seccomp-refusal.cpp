/*
 * Builds small seccomp programs that make chosen system calls fail with an error number given by
 * the caller. Each public function lays out its own instructions after the architecture check and
 * passes the array to install_filter, which loads it into the kernel. On architectures other than
 * x86-64 and AArch64 nothing is installed and both functions return false.
 */
#include "seccomp-refusal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#if defined(__x86_64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef NATIVE_AUDIT_ARCH
// System call numbers differ between architectures: a call made under another one passes. The
// filter's own instructions follow these three and see the call's number loaded.
#define NATIVE_CALLS_ONLY                                                                                              \
	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),                                       \
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),                                              \
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                                                              \
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))

static bool install_filter(struct sock_filter *code, size_t count)
{
	struct sock_fprog program = {(unsigned short)count, code};
	// Without privileges a filter is accepted only once no_new_privs is set, so the order matters.
	// If either call fails, errno still holds its reason for the caller.
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

bool refuse_kernel_copies(int error)
{
#ifdef NATIVE_AUDIT_ARCH
	// Jump offsets count the instructions to skip: a readv match skips 2 and a writev match skips
	// 1, both landing on the errno return. Recount them when adding an instruction.
	struct sock_filter code[] = {
	    NATIVE_CALLS_ONLY,
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 2, 0),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_writev, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA)),
	};
	return install_filter(code, sizeof(code) / sizeof(code[0]));
#else
	(void)error;
	return false;
#endif
}

// A pwrite64 match skips the pread64 test and goes to the load of the count; a call that is
// neither skips 2 instructions to the allow.
bool refuse_large_descriptor_copies(uint32_t from_bytes, int error)
{
#ifdef NATIVE_AUDIT_ARCH
	// The count is the third argument; its upper half is 0 for any count a frame has.
	struct sock_filter code[] = {
	    NATIVE_CALLS_ONLY,
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 1, 0),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pread64, 0, 2),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
	    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, from_bytes, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA)),
	};
	return install_filter(code, sizeof(code) / sizeof(code[0]));
#else
	(void)from_bytes;
	(void)error;
	return false;
#endif
}
