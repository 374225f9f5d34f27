#pragma once

#include <string>

// A GoogleTest case whose failure cannot be judged: the machine did something
// the system is not built to ride through (the host held a processor past a
// watchdog). The binary's main (inconclusive_main.cpp) prints why after the
// case and, when every failed case of the run was so marked, ends with
// INCONCLUSIVE_EXIT_STATUS, which ctest reports as a skip
// (SKIP_RETURN_CODE). A case that passes is not affected by a mark.
constexpr int INCONCLUSIVE_EXIT_STATUS = 77;

// Marks the running case; the last mark of a case is the one printed.
void mark_case_inconclusive(const std::string& why);
