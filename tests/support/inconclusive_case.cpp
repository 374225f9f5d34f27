/*
 * Keeps one mark for the whole process; taking it leaves it empty, so no mark is read twice.
 */
#include "inconclusive_case.h"

#include "inconclusive_verdicts.h"

namespace {
std::string& current_mark()
{
    static std::string mark;
    return mark;
}
}  // namespace

void mark_case_inconclusive(const std::string& why)
{
    current_mark() = why;
}

std::string take_inconclusive_mark()
{
    std::string why;
    why.swap(current_mark());
    return why;
}
