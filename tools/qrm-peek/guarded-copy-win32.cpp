/*
 * Copies with a bare memcpy and returns true on every call.
 */
#include "guarded-copy.h"

#include <string.h>

bool guarded_copy(void *to, const void *from, size_t bytes)
{
	memcpy(to, from, bytes);
	return true;
}
