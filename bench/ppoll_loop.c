/* The floor of a monitor that takes events while it sleeps: a loop that
   connects to the X server and waits on its idle connection, as the
   monitor's sleep does, with nothing else per wake-up. Whatever comes is
   read, so that a stray event cannot keep the socket readable.
   Usage: ppoll-loop SECONDS */
#define _GNU_SOURCE
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <xcb/xcb.h>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 0.1;
  xcb_connection_t* connection = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(connection)) return 1;
  struct pollfd readable = {xcb_get_file_descriptor(connection), POLLIN, 0};
  const struct timespec timeout = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  for (;;) {
    if (ppoll(&readable, 1, &timeout, NULL) > 0) {
      xcb_generic_event_t* event;
      while ((event = xcb_poll_for_event(connection)) != NULL) free(event);
      if (xcb_connection_has_error(connection)) return 1;
    }
  }
}
