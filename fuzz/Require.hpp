#pragma once

// A fuzz target's check of what the code under test must do: a wrong
// decision traps, so the fuzzer reports it like a memory error.
#define REQUIRE(condition)                                                                         \
    do                                                                                             \
    {                                                                                              \
        if (!(condition))                                                                          \
            __builtin_trap();                                                                      \
    } while (0)
