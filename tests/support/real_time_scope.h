#pragma once

#include <pthread.h>
#include <sched.h>

// The calling thread at a real-time priority (SCHED_FIFO) for the scope's
// time, then back at the policy and priority it had. Best effort: without
// the right to it the thread stays as it was, and raised() says so.
class Real_Time_Scope {
public:
    explicit Real_Time_Scope(int priority)
    {
        pthread_getschedparam(pthread_self(), &m_policy, &m_old);
        sched_param raised{};
        raised.sched_priority = priority;
        m_raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised) == 0;
    }
    ~Real_Time_Scope()
    {
        if (m_raised)
            pthread_setschedparam(pthread_self(), m_policy, &m_old);
    }
    Real_Time_Scope(const Real_Time_Scope&) = delete;
    Real_Time_Scope& operator=(const Real_Time_Scope&) = delete;

    bool raised() const { return m_raised; }

private:
    int m_policy = SCHED_OTHER;
    sched_param m_old{};
    bool m_raised = false;
};
