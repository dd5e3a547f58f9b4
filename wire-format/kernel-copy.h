#pragma once

// Copies between this process's own memory and its own mapping of a shared object, made by the
// kernel (process_vm_writev / process_vm_readv on ourselves). Both sides need them for the same
// reason: any process of the same user can shrink the object at any time, and a plain store or
// load through the mapping would then raise SIGBUS, while the kernel's copy stops short and says
// so. They cost far less than pwrite and pread, which the callers keep as the fallback.
//
// Two limits the callers must mind. The kernel works in whole pages: bytes past a new end that
// falls inside a page are still copied, into or out of the part of the page the object no longer
// holds, so only a size taken after the copy tells whether every byte lay inside the object. And
// sandboxes often refuse these calls (seccomp profiles answer EPERM or ENOSYS).
//
// Nor do they pay everywhere: the kernel pins each page of the mapping before it copies, and while
// a copy still fits in the processor's caches that costs more than the page-cache walk of pwrite
// and pread (1.1 to 1.25 times their time from 0.25 to 2 MiB, measured paired on a 2-core EPYC);
// beyond, where memory bandwidth rules, it costs less (0.8 to 0.94 times from 3.5 to 32 MiB).
// Smaller copies, the headers and frames below 720p, keep to the descriptor.
//
// Inline, so that the plug-in and the reader library, and a test that links both, each carry it
// without a second definition.

#if defined(__linux__)
#define QRM_HAVE_KERNEL_COPY 1

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// The smallest copy worth the kernel's.
constexpr size_t qrm_kernel_copy_min_bytes = (size_t)3 << 20;

// 0 when the kernel makes these copies here; else the errno that refused the call. A copy of
// nothing passes the same gate (the system call itself, and any filter on it) as a real one.
inline int qrm_kernel_copy_refusal(bool into_mapping)
{
	struct iovec nothing = {nullptr, 0};
	const ssize_t copied = into_mapping ? process_vm_writev(getpid(), &nothing, 1, &nothing, 1, 0)
					    : process_vm_readv(getpid(), &nothing, 1, &nothing, 1, 0);
	return copied == 0 ? 0 : errno;
}

// Copies up to `bytes` from `from` to `to`, one of them inside our own mapping, and returns how
// many it copied: fewer when a page of the mapping is no longer backed by the object, or the
// kernel refused. The process id is asked each time: after a fork, a remembered one would name
// the parent.
inline size_t qrm_kernel_copy(void *to, const void *from, size_t bytes, bool into_mapping)
{
	size_t done = 0;
	while (done < bytes) {
		struct iovec local, remote;
		local.iov_len = remote.iov_len = bytes - done;
		if (into_mapping) {
			local.iov_base = const_cast<char *>(static_cast<const char *>(from) + done);
			remote.iov_base = static_cast<char *>(to) + done;
		} else {
			local.iov_base = static_cast<char *>(to) + done;
			remote.iov_base = const_cast<char *>(static_cast<const char *>(from) + done);
		}
		const ssize_t copied = into_mapping ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
						    : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
		if (copied <= 0)
			break;
		done += (size_t)copied;
	}
	return done;
}

// Whether the object behind `fd` still holds every byte below `end`: asked after a copy, whose
// bytes past a new end inside a page landed nowhere (or came from nowhere).
inline bool qrm_object_holds(int fd, uint64_t end)
{
	struct stat st;
	return fstat(fd, &st) == 0 && (uint64_t)st.st_size >= end;
}

#endif
