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

// An exchange with its resends while its working counter is below least_wkc
// (ec_exchange_with_resends), all sent again while no frame comes back
// (until_a_frame_returns); the last result.
template <typename Exchange>
int resends_until_a_frame_returns(Exchange exchange, int least_wkc)
{
    return until_a_frame_returns([&] { return ec_exchange_with_resends(exchange, least_wkc); });
}

// A single access to one slave: resent while unanswered (working counter
// 0), all of it sent again while no frame comes back; the last working
// counter.
template <typename Exchange>
int with_attempts(Exchange exchange)
{
    return resends_until_a_frame_returns(exchange, 1);
}

// The reads of a dump of many registers. Each read without a frame back is
// sent again for its window (until_a_frame_returns), so that a held peer
// costs no register. Two reads in a row without a frame for their whole
// windows take the segment for gone: the reads after them go once each,
// until one gets a frame back. A gone segment holds the dump for two
// windows, whatever its number of slaves.
class Reads_Until_Gone {
public:
    template <typename Exchange>
    int read(Exchange exchange)
    {
        if (m_missed_windows >= GONE_AFTER_MISSED_WINDOWS) {
            const int wkc = exchange();
            if (wkc >= 0)
                m_missed_windows = 0;
            return wkc;
        }
        const int wkc = until_a_frame_returns(exchange);
        m_missed_windows = wkc >= 0 ? 0 : m_missed_windows + 1;
        return wkc;
    }

private:
    static constexpr int GONE_AFTER_MISSED_WINDOWS = 2;
    int m_missed_windows = 0;
};
