/*
 * Ties commands to their sending threads by one growing serial. sent() raises it and empties the
 * told list, and ended() writes to the record that carries it. tell_once() and followed_own()
 * compare against it to separate the current command from older ones.
 */
#include "command_callers.h"

#include <algorithm>

void Command_Callers::sent(int32_t code)
{
    const std::thread::id me = std::this_thread::get_id();
    Own* own = own_of(me);
    if (own == nullptr) {
        // Growing the vector can move the records, so a pointer from followed_own() must not be
        // kept across a later sent().
        m_own.emplace_back();
        own = &m_own.back();
        own->thread = me;
    }
    *own = Own{me, ++m_serial, code, End::PENDING, std::string(), false};
    m_told.clear();
}

void Command_Callers::ended(End end, const std::string& send_error)
{
    for (Own& own : m_own) {
        if (own.serial != m_serial)
            continue;
        own.end = end;
        own.send_error = send_error;
    }
}

bool Command_Callers::tell_once()
{
    const std::thread::id me = std::this_thread::get_id();
    if (std::find(m_told.begin(), m_told.end(), me) != m_told.end())
        return false;
    m_told.push_back(me);
    Own* own = own_of(me);
    if (own != nullptr && own->serial == m_serial)
        own->told = true;
    return true;
}

Command_Callers::Own* Command_Callers::followed_own()
{
    Own* own = own_of(std::this_thread::get_id());
    if (own == nullptr || own->serial == m_serial)
        return nullptr;
    // PENDING and ACCEPTED give null: ended() skips older serials, so such a record never gets its
    // end.
    return own->end == End::DONE || own->end == End::REFUSED || own->end == End::NOT_SENT ? own : nullptr;
}

Command_Callers::Own* Command_Callers::own_of(std::thread::id thread)
{
    const auto found =
        std::find_if(m_own.begin(), m_own.end(), [thread](const Own& own) { return own.thread == thread; });
    return found == m_own.end() ? nullptr : &*found;
}
