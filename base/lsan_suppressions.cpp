// Allocations the leak checker would report at every exit although nothing is lost: GLib keeps
// one of its own start-up for the life of the process, x265 loses a few bytes of every encoder
// it opens, and OpenSSL's per-thread random generator of a thread still ending when the process
// exits is freed by that thread, after the check. Compiled into each program that links base
// (the checker asks the program itself, not its shared libraries).
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libx265.so\nleak:RAND_get0_private\nleak:RAND_get0_public\n";
}
