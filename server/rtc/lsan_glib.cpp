// GLib keeps an allocation of its own start-up for the life of the process, and x265 loses a
// few bytes of every encoder it opens; the leak checker would report them at every exit. Compiled into each program that links the WebRTC
// library (the checker asks the program itself, not its shared libraries).
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libx265.so\n"; }
