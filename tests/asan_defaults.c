/* Linked into every target of a sanitized build. Weak: a test that needs
 * more options defines its own hook, which starts from the same ones. */
#include "asan_defaults.h"

__attribute__((weak)) const char* __asan_default_options(void);

__attribute__((weak)) const char* __asan_default_options(void)
{
    return CELL_ASAN_DEFAULT_OPTIONS;
}
