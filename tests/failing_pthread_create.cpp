// Preloaded (LD_PRELOAD) by the end-to-end tests: a system that cannot start
// another thread, as when a process is at its limit of tasks or of memory.
// The tool must then do without helpers. Where FAILING_PTHREAD_CREATE_LOG
// names a file, each call adds a line to it, so that a test can count the
// threads a run tried to start.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    if (const char* log = std::getenv("FAILING_PTHREAD_CREATE_LOG")) {
        const int descriptor = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (descriptor >= 0) {
            [[maybe_unused]] const ssize_t written = write(descriptor, "pthread_create\n", 15);
            close(descriptor);
        }
    }
    return EAGAIN;
}
