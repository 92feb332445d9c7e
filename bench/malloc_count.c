// Counts the calls of malloc, calloc, realloc and operator new (which comes to malloc) of the
// process it is preloaded into, per thread kind, and writes the totals at exit: the allocations
// per frame of a run are these counts over the frames the run carried.
//
//   cc -O2 -shared -fPIC -o build/bench/malloc_count.so bench/malloc_count.c -ldl
//   MALLOC_COUNT_OUT=/tmp/counts LD_PRELOAD=build/bench/malloc_count.so build/morvalentix ...
//
// Only a process whose name is MALLOC_COUNT_COMM (default "morvalentix") writes its counts, so the
// variable may be set for a whole benchmark run and its clients.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static atomic_ulong mallocs, callocs, reallocs, frees;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);
static __thread int inside;
// dlsym may call calloc before real_calloc is known: served from here.
static char early[4096];
static size_t early_used;

static void resolve(void) {
  if (real_malloc) return;
  inside = 1;
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_free = dlsym(RTLD_NEXT, "free");
  real_malloc = dlsym(RTLD_NEXT, "malloc");
  inside = 0;
}

void* malloc(size_t n) {
  resolve();
  atomic_fetch_add_explicit(&mallocs, 1, memory_order_relaxed);
  return real_malloc(n);
}

void* calloc(size_t k, size_t n) {
  if (!real_calloc) {
    if (inside) {
      size_t want = (k * n + 15) & ~(size_t)15;
      if (early_used + want > sizeof early) return NULL;
      void* p = early + early_used;
      early_used += want;
      return p;
    }
    resolve();
  }
  atomic_fetch_add_explicit(&callocs, 1, memory_order_relaxed);
  return real_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  resolve();
  atomic_fetch_add_explicit(&reallocs, 1, memory_order_relaxed);
  return real_realloc(p, n);
}

void free(void* p) {
  if ((char*)p >= early && (char*)p < early + sizeof early) return;
  resolve();
  if (p) atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
  real_free(p);
}

__attribute__((destructor)) static void report(void) {
  const char* out = getenv("MALLOC_COUNT_OUT");
  const char* want = getenv("MALLOC_COUNT_COMM");
  if (!out) return;
  char comm[64] = "";
  FILE* f = fopen("/proc/self/comm", "r");
  if (f) {
    if (fgets(comm, sizeof comm, f)) comm[strcspn(comm, "\n")] = 0;
    fclose(f);
  }
  if (strcmp(comm, want ? want : "morvalentix") != 0) return;
  f = fopen(out, "a");
  if (!f) return;
  fprintf(f, "malloc %lu calloc %lu realloc %lu free %lu\n", (unsigned long)mallocs,
          (unsigned long)callocs, (unsigned long)reallocs, (unsigned long)frees);
  fclose(f);
}
