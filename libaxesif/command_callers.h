#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Who sent the commands of one Axes_Manager_Interface and who has been told
// how they ended, for callers on several threads (cellapp's XML-RPC thread
// and its program state machine share one interface). The end of the last
// command is told once to each thread that asks for it, not once in all;
// and a thread whose command another thread's command followed before it
// asked is told its own command's end. Not locked: the interface calls it
// under its own lock.
class Command_Callers {
public:
    // How a command ended, as far as it is known.
    enum class End { PENDING, ACCEPTED, DONE, REFUSED, NOT_SENT };
    struct Own {
        std::thread::id thread;
        uint64_t serial = 0;
        int32_t code = 0;
        End end = End::PENDING;
        std::string send_error;
        bool told = false;
    };

    // The calling thread sends code: it is the last command from now on.
    void sent(int32_t code);
    // The last command's end, once it is known.
    void ended(End end, const std::string& send_error = std::string());
    // True the first time the calling thread asks since the last command was
    // sent: the caller is told that command's end.
    bool tell_once();
    // The calling thread's own last command when another thread's command
    // followed it after it had ended (done, refused, not sent); null when the
    // calling thread sent the last command, or its own had not ended.
    Own* followed_own();

private:
    Own* own_of(std::thread::id thread);

    std::vector<Own> m_own;               // the last command of each thread that sent one
    std::vector<std::thread::id> m_told;  // the threads told the last command's end
    uint64_t m_serial = 0;                // of the last command
};
