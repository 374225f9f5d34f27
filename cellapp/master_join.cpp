#include "master_join.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "deadline.h"
#include "framework_shared_memory.h"
#include "xelo_ethercat_user_interface.h"
#include "xelo_log.h"

namespace {
constexpr auto POLL = std::chrono::milliseconds(500);

const char* state_name(State_Enum state)
{
    switch (state) {
    case INIT_STATE: return "INIT";
    case PREOP_STATE: return "PRE-OP";
    case SAFEOP_STATE: return "SAFE-OP";
    case OP_STATE: return "OP";
    default: return "no state";
    }
}

bool holds_configuration(State_Enum state)
{
    return state == INIT_STATE || state == PREOP_STATE || state == SAFEOP_STATE || state == OP_STATE;
}

bool segment_exists(const char* name)
{
    const int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1)
        return false;
    close(fd);
    return true;
}

// A framework run is there or starting: its info segment exists (one that
// died leaves it until the next run replaces it).
bool framework_is_there()
{
    return segment_exists(framework_names::INFO);
}

// The master's info memory exists: a master runs (or one that died left it).
bool master_is_there()
{
    return segment_exists(ecm_shm::INFO_NAME);
}

void pause_for(std::chrono::milliseconds time)
{
    sleep_for_ns(static_cast<uint64_t>(time.count()) * 1000000ULL);
}

// Waits up to the limit for the bus that its owner brings up; true once
// joined.
bool wait_and_join(const std::string& owner, std::chrono::milliseconds limit)
{
    log_inf("[ondara][main] :: " + owner + ": waiting up to " + std::to_string(limit.count() / 1000) +
            " s for the bus it brings up");
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (join_running_master() == 0)
            return true;
        if (std::chrono::steady_clock::now() >= give_up) {
            log_war("[ondara][main] :: no bus runs after " + std::to_string(limit.count() / 1000) + " s");
            return false;
        }
        pause_for(POLL);
    }
}
}  // namespace

bool hook_master(std::chrono::milliseconds wait_limit)
{
    constexpr int HOOK_PORT = 1081;
    const Deadline give_up = Deadline::after_ms(static_cast<double>(wait_limit.count()));
    bool reported = false;
    for (;;) {
        if (preliminary_hook(HOOK_PORT) != -1)
            return true;
        if (!master_is_there() || give_up.expired())
            return false;
        if (!reported)
            log_war("[ondara][main] :: the master does not answer: trying again for up to " +
                    std::to_string(wait_limit.count() / 1000) + " s");
        reported = true;
        (void)last_unhook();  // a hook that got half way is made again from the start
        pause_for(POLL);
    }
}

bool join_or_start_master(const std::string& scan_eni, std::chrono::milliseconds wait_limit)
{
    bool waited = false;
    for (;;) {
        if (join_running_master() == 0)
            return true;
        const State_Enum state = peek_master_state();
        const bool held = holds_configuration(state);
        const bool framework = framework_is_there();
        // Nobody owns the master, or a framework alone was waited for in vain.
        const bool free = !held && (!framework || waited);
        // A configuration that no framework brings up: a scan that ended left it.
        const bool left_over = held && !framework && waited;
        if (left_over)
            log_war(std::string("[ondara][main] :: the master holds a bus in ") + state_name(state) +
                    " that no framework brings up: the master is started here");
        if (free || left_over) {
            log_inf("[ondara][main] :: Opening connection with master...");
            (void)open_connection_with_master(scan_eni.c_str());
            return false;
        }
        if (waited)
            throw std::runtime_error("[master_join][join_or_start_master] no bus runs after " +
                                     std::to_string(wait_limit.count() / 1000) + " s: the master holds a bus in " +
                                     state_name(state) + " for a framework that does not bring it up");
        const std::string owner =
            held ? std::string("the master holds a bus in ") + state_name(state) : "a framework is there or starting";
        if (wait_and_join(owner, wait_limit))
            return true;
        waited = true;
    }
}

bool master_runs_a_bus()
{
    const State_Enum state = peek_master_state();
    return state == SAFEOP_STATE || state == OP_STATE;
}
