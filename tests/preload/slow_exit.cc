// A library that tests preload into the program to make the end of the process slow, as on a
// loaded machine: when shared objects are finalised (after the program's static destructors,
// if exit ran them) it waits 1.5 s, long enough for threads that wake each second to act.
#include <chrono>
#include <thread>

__attribute__((destructor)) static void SlowExit() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }
