#pragma once

#include <cstdint>

#include "deadline.h"
#include "ethercatbase.h"

// How long an exchange is sent again while no frame comes back: far beyond
// the resends of one command, which a held peer can outlast. A frame that
// comes back, even with working counter 0, ends it at once.
constexpr uint64_t NO_FRAME_LIMIT_NS = 500000000;

// Calls exchange (its working counter, negative without a frame back) again
// after the resend pause while no frame comes back, up to NO_FRAME_LIMIT_NS;
// the last result.
template <typename Exchange>
int until_a_frame_returns(Exchange exchange)
{
    const Deadline deadline = Deadline::after_ns(NO_FRAME_LIMIT_NS);
    int wkc = exchange();
    while (wkc < 0 && !deadline.expired()) {
        ec_resend_pause();
        wkc = exchange();
    }
    return wkc;
}
