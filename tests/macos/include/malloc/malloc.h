// Stands in for <malloc/malloc.h> in the syntax check of the macOS tests:
// the zone statistics they read, as malloc(3) and malloc_zone_statistics
// describe them on macOS.
#pragma once

#include <stddef.h>

typedef struct _malloc_zone_t malloc_zone_t;

typedef struct {
  unsigned blocks_in_use;
  size_t size_in_use;
  size_t max_size_in_use;
  size_t size_allocated;
} malloc_statistics_t;

extern "C" void malloc_zone_statistics(malloc_zone_t* zone,
                                       malloc_statistics_t* stats);
