#pragma once

// How cellapp's start-up scan meets busmaster. A bus that another client
// (rtframe) owns is only read: a start would take its slaves to INIT under
// that client's bring-up, and a stop would clear the configuration it brings
// up.

#include <chrono>
#include <string>

// Hooks the master (preliminary_hook): a master that is there (its info
// memory exists) but does not answer, as while it serves another client's
// start, is tried again until wait_limit, with a log line; true once hooked,
// false at once when no master is there, or at the limit.
bool hook_master(std::chrono::milliseconds wait_limit);

// Joins the bus that the master runs, or starts the master on the scan ENI:
// true when joined (read only: the caller leaves the master as it found it),
// false when started here (the caller stops it after its scan). The master
// belongs to another client when it holds a configuration, in any state, or
// when a framework is there or starting (rtframe brings up the bus): that
// bus is waited for once, up to wait_limit, with a log line. The master is
// started here when it holds none and no framework is there, and after the
// wait when it still holds none, or holds one while no framework is there (a
// scan that ended left it). A configuration still held for a framework after
// the wait throws: that framework does not bring its bus up, and the caller
// ends.
bool join_or_start_master(const std::string& scan_eni, std::chrono::milliseconds wait_limit);

// Whether the master runs a bus (SAFE-OP or OP).
bool master_runs_a_bus();
