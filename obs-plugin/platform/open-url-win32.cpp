#include "open-url.h"

#include <stdlib.h>

void open_web_page_native(const web_page *page)
{
	// The command is a build-time literal whose address configure has checked for characters the
	// command processor would act on, so it can go to `system` as it is.
	(void)system(page->start_command);
}

void (*open_web_page)(const web_page *page) = open_web_page_native;
