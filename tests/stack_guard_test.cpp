// A program that overruns an array on its own stack when told to, so that
// the stack protector it is built with can be seen to catch it.
//
//   stack_guard_test copy N   writes N bytes into an array of 16, prints
//                             their sum and "returned", and ends with 0
//   stack_guard_test guard    prints the guard in hex (Windows build only)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
extern "C" std::uintptr_t __stack_chk_guard;
#endif

namespace {

__attribute__((noinline)) unsigned sum(const char* bytes, int count) {
  unsigned total = 0;
  for (int i = 0; i < count; ++i) {
    total += static_cast<unsigned char>(bytes[i]);
  }
  return total;
}

// Written byte by byte through a volatile pointer: no memset that a
// fortified library would check first, and no bound the compiler could see.
__attribute__((noinline)) unsigned fill(int count) {
  char array[16];
  volatile char* out = array;
  for (int i = 0; i < count; ++i) {
    out[i] = 'A';
  }
  return sum(array, count < 16 ? count : 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "copy") == 0) {
    unsigned total = fill(std::atoi(argv[2]));
    std::printf("%u\nreturned\n", total);
    return 0;
  }
#ifdef _WIN32
  if (argc == 2 && std::strcmp(argv[1], "guard") == 0) {
    std::printf("%08lx\n", static_cast<unsigned long>(__stack_chk_guard));
    return 0;
  }
#endif
  std::fprintf(stderr, "usage: stack_guard_test copy N | guard\n");
  return 2;
}
