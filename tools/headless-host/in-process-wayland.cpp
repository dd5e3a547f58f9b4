#include "in-process-wayland.h"

#include <wayland-client-core.h>
#include <wayland-server-core.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

bool in_process_wayland_start(in_process_wayland *wayland)
{
	wayland->server = wl_display_create();
	if (!wayland->server) {
		fprintf(stderr, "headless host: wl_display_create failed\n");
		return false;
	}
	if (wl_display_init_shm(wayland->server) != 0) {
		fprintf(stderr, "headless host: wl_display_init_shm failed\n");
		wl_display_destroy(wayland->server);
		wayland->server = nullptr;
		return false;
	}

	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
		perror("headless host: socketpair");
		wl_display_destroy(wayland->server);
		wayland->server = nullptr;
		return false;
	}

	// From here on the server owns fds[0] and the client connection owns fds[1].
	wayland->server_client = wl_client_create(wayland->server, fds[0]);
	if (!wayland->server_client) {
		fprintf(stderr, "headless host: wl_client_create failed\n");
		close(fds[0]);
		close(fds[1]);
		wl_display_destroy(wayland->server);
		wayland->server = nullptr;
		return false;
	}
	wayland->client = wl_display_connect_to_fd(fds[1]);
	if (!wayland->client) {
		// A failed connect has closed fds[1] already.
		fprintf(stderr, "headless host: wl_display_connect_to_fd failed\n");
		wl_client_destroy(wayland->server_client);
		wayland->server_client = nullptr;
		wl_display_destroy(wayland->server);
		wayland->server = nullptr;
		return false;
	}

	wayland->dispatcher = std::thread(wl_display_run, wayland->server);
	return true;
}

void in_process_wayland_stop(in_process_wayland *wayland)
{
	if (!wayland->server)
		return;

	// wl_display_terminate wakes the loop through its own eventfd, so it may come from this thread.
	wl_display_terminate(wayland->server);
	if (wayland->dispatcher.joinable())
		wayland->dispatcher.join();

	if (wayland->client)
		wl_display_disconnect(wayland->client);
	// wl_display_destroy leaves its clients alone; they are the compositor's to end.
	if (wayland->server_client)
		wl_client_destroy(wayland->server_client);
	wl_display_destroy(wayland->server);
	wayland->client = nullptr;
	wayland->server_client = nullptr;
	wayland->server = nullptr;
}
