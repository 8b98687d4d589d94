// Preloaded (LD_PRELOAD) by the end-to-end tests: a system that cannot start
// another thread, as when a process is at its limit of tasks or of memory.
// The tool must then do without helpers.

#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
