#pragma once

// Master-offline mode (-o): a periodic timer stands in for the master and is
// online from the start. SIGUSR1 takes that master offline and SIGUSR2 brings
// it back: while it is offline the framework goes on ticking at its cycle
// with is_ethercat_master_online at 0, as it does while a real master is away,
// so that a lost bus can be played without one.
void install_simulated_master_signals();
bool simulated_master_online();
