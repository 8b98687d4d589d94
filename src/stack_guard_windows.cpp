// The stack protector's guard and its failure path, for the Windows build.
//
// GCC's -fstack-protector-strong makes every function with a local array
// compare __stack_chk_guard, copied below its return address on entry, with
// the guard again before it returns, and call __stack_chk_fail when they
// differ. MinGW's driver links GCC's libssp for these two symbols, and
// libssp seeds the guard with the CryptoAPI: CryptAcquireContext loads a
// whole cryptographic service provider, and under wine that doubled the
// start-up of a run. Defined here, libssp is not linked at all (the flag
// goes to the compiler only) and the guard costs no library load.
//
// Where the seed comes from: the guard must only be unknown to whoever
// writes the pages the tool reads; it is never shown, and no one outside the
// process can read it. So it is mixed from what changes with every start and
// costs no DLL beyond KERNEL32, already loaded: the processor's cycle counter
// and the performance counter (both change many times in a microsecond), the
// system time, the process and thread ids, and the addresses of the stack
// and the image, which ASLR moves. That is what the Microsoft runtime mixes
// for its /GS cookie when the loader has not set one (this CRT has no load
// configuration, so the loader never does). RtlGenRandom, from ADVAPI32,
// would add ADVAPI32 and about a tenth to the start-up under wine;
// BCryptGenRandom, from bcrypt.dll, a quarter.
#include <windows.h>

#include <intrin.h>

#include <cstdint>

extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" {

// Not zero before it is seeded, in case anything runs that early.
std::uintptr_t __stack_chk_guard = 0xA5E1F00Du;

// A smashed stack: the process ends at once. Nothing is unwound, no handler
// or atexit function runs and no buffer is flushed, since any of them could
// run on what the overflow wrote. Where the system has fail-fast (Windows 8
// and later) it reports a stack buffer overrun, as a /GS failure does; before
// that, the process is terminated with the same status.
[[noreturn]] __attribute__((no_stack_protector)) void __stack_chk_fail() {
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    asm volatile("int $0x29" : : "c"(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE) : "memory");
  }
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  __builtin_trap();
}

}  // extern "C"

namespace {

// One step of splitmix64: every bit of each value spreads over the whole state.
__attribute__((no_stack_protector)) std::uint64_t mixed(std::uint64_t state, std::uint64_t value) {
  std::uint64_t z = state + value + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Runs from the runtime's start-up, before every other constructor and so
// before any of the tool's functions; the frames below it (the runtime's)
// have no guard to change under them. It has none itself, for the same
// reason: it changes the guard that its own return would check.
__attribute__((constructor(101), no_stack_protector)) void seed_stack_guard() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  std::uint64_t state = mixed(0, __rdtsc());
  state = mixed(state, static_cast<std::uint64_t>(counter.QuadPart));
  state = mixed(state, (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  state = mixed(state, (std::uint64_t{GetCurrentProcessId()} << 32) | GetCurrentThreadId());
  state = mixed(state, (std::uint64_t{reinterpret_cast<std::uintptr_t>(&counter)} << 32)
                           | reinterpret_cast<std::uintptr_t>(&__ImageBase));
  state = mixed(state, __rdtsc());
  // The lowest byte, which lies next to the array in memory, is zero, as in
  // glibc's guard: a string copy that overruns cannot write it back except
  // as its end, and a string read that overruns stops there.
  __stack_chk_guard = static_cast<std::uintptr_t>(state ^ (state >> 32)) & ~std::uintptr_t{0xFF};
}

}  // namespace
