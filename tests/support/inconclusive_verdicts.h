#pragma once

#include <string>

// The running case's mark (empty: none), cleared by the call.
std::string take_inconclusive_mark();
