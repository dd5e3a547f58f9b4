#pragma once

#include <thread>

struct wl_client;
struct wl_display;

// A Wayland compositor of our own, inside the process, reached over a socketpair. libobs on Linux
// insists on a display connection; Mesa's software EGL needs no more of it than the wl_shm global,
// so no real compositor, X server or socket path is involved.
struct in_process_wayland {
	wl_display *server;
	// The server's end of the connection, and the client's.
	wl_client *server_client;
	wl_display *client;
	std::thread dispatcher;
};

bool in_process_wayland_start(in_process_wayland *wayland);
void in_process_wayland_stop(in_process_wayland *wayland);
