// Preloaded (LD_PRELOAD) by the end-to-end tests: a system with no memory
// left for the start of another thread, where std::thread throws
// std::bad_alloc rather than std::system_error. The tool must then do
// without helpers, as where the system refuses the thread.

#include <new>
#include <thread>

void std::thread::_M_start_thread(_State_ptr, void (*)()) { throw std::bad_alloc(); }
