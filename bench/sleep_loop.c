/* The floor the monitor's idle cost is measured against: a loop that does
   nothing but sleep, the same way the monitor sleeps between polls.
   Usage: sleep-loop SECONDS */
#include <errno.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 0.1;
  for (;;) {
    struct timespec remaining = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }
}
