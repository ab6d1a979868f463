#include "monitor/monitor.h"

// Arguments are ignored: the monitor takes none.
int main() {
  startUp();
  for (;;) pollOnce();
}
