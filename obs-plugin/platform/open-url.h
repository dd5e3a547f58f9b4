#pragma once

// A page the properties panel opens in the user's browser. Both texts are fixed when the module
// is built, and nothing from the user, the settings or the host ever reaches them.
struct web_page {
	const char *address;
	// The same address as a complete command for the Windows command processor.
	const char *start_command;
};

// Hands the page to the desktop: the command processor's `start` on Windows, xdg-open elsewhere.
// Whether a browser shows up is not reported; the panel could do nothing about it anyway.
void open_web_page_native(const web_page *page);

// What the panel's buttons call. Tests point it at a recorder so that no browser is launched.
extern void (*open_web_page)(const web_page *page);
