/*
 * Answers the mailbox messages a master sends to a simulated slave. handle checks the headers and
 * passes SDO requests on by command specifier; values then move between the message and the
 * Coe_Dictionary, either within one message or in segments. The single m_transfer carries the
 * state from an initiate to its segments, so a new initiate discards an unfinished one. Replies
 * are built in place in a Mailbox_Queue slot between begin_reply and finish_reply, and a full
 * queue loses the reply. Aborts scripted per object take precedence over the dictionary.
 */
#include "coe_server.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ecat_sim {

// Hands out the slot behind the last message for filling in place. The message does not count
// until commit, so a slot that is never committed is simply handed out again. When the queue is
// full it returns null and counts the loss.
uint8_t* Mailbox_Queue::push_slot()
{
    if (m_count == CAPACITY) {
        ++m_dropped;
        return nullptr;
    }
    return m_data[(m_head + m_count) % CAPACITY];
}

// Makes the slot from push_slot visible to front. Call it only after push_slot returned a slot,
// since room is not checked again here.
void Mailbox_Queue::commit(size_t size)
{
    m_size[(m_head + m_count) % CAPACITY] = size;
    ++m_count;
}

// Leaves the message in the queue; pop removes it. The pointer refers to the queue's own storage,
// whose slot may be overwritten once the message has been popped.
const uint8_t* Mailbox_Queue::front(size_t& size) const
{
    if (m_count == 0) {
        size = 0;
        return nullptr;
    }
    size = m_size[m_head];
    return m_data[m_head];
}

void Mailbox_Queue::pop()
{
    if (m_count != 0) {
        m_head = (m_head + 1) % CAPACITY;
        --m_count;
    }
}

// Puts a message ahead of all waiting ones, so that front returns it next. A message longer than a
// slot is cut to MAX_MAILBOX.
void Mailbox_Queue::push_front(const uint8_t* message, size_t size)
{
    if (m_count == CAPACITY) {
        ++m_dropped;
        return;
    }
    // One step back around the ring. CAPACITY is added first so that head 0 goes to CAPACITY - 1
    // without passing below zero.
    m_head = (m_head + CAPACITY - 1) % CAPACITY;
    size = std::min(size, MAX_MAILBOX);
    std::memcpy(m_data[m_head], message, size);
    m_size[m_head] = size;
    ++m_count;
}

Coe_Server::Coe_Server(Coe_Dictionary& dictionary, uint16_t read_mailbox_size)
    : m_dictionary(dictionary), m_room(read_mailbox_size > mbx::HEADER_SIZE ? read_mailbox_size - mbx::HEADER_SIZE : 0)
{
    // m_room is what remains for data behind the mailbox header, for example 122 of 128 bytes.
    // This lower limit is what keeps the later subtractions of the SDO header sizes from m_room
    // from wrapping around.
    if (m_room < coe::SDO_FRAME_SIZE) {
        throw std::runtime_error("[Coe_Server][Coe_Server] read mailbox too small for CoE");
    }
}

// Entry 0 is the oldest one still kept. Until the ring is full that is slot 0; after LOG_SIZE + 2
// entries the first two slots have been overwritten and the oldest is in slot 2. i must be below
// the number of entries kept.
const Sdo_Log_Entry& Coe_Server::log_entry(size_t i) const
{
    const size_t first = m_log_total < LOG_SIZE ? 0 : m_log_total % LOG_SIZE;
    return m_log[(first + i) % LOG_SIZE];
}

void Coe_Server::log(bool upload, uint16_t index, uint8_t sub, bool complete, uint32_t size, uint32_t abort)
{
    Sdo_Log_Entry& entry = m_log[m_log_total % LOG_SIZE];
    entry = Sdo_Log_Entry{upload, index, sub, complete, size, abort};
    ++m_log_total;
}

void Coe_Server::reset_transfers()
{
    // Only closes the transfer. A segment that arrives afterwards is answered with an abort that
    // still names the old object.
    m_transfer.active = false;
}

// Scripts an abort for an object; a negative sub stands for all its subindexes. Setting the same
// pair again replaces the code, and code 0 lets requests through to the dictionary again, though
// the slot stays in use.
void Coe_Server::abort_object(uint16_t index, int sub, uint32_t code)
{
    for (size_t i = 0; i < m_abort_count; ++i) {
        if (m_aborts[i].index == index && m_aborts[i].sub == sub) {
            m_aborts[i].code = code;
            return;
        }
    }
    if (m_abort_count == MAX_ABORTS) {
        throw std::runtime_error("[Coe_Server][abort_object] too many scripted aborts");
    }
    m_aborts[m_abort_count++] = Scripted_Abort{index, sub, code};
}

// The first match in the order of registration wins, so an entry for all subindexes hides a later
// one for a single subindex of the same object.
uint32_t Coe_Server::scripted_abort(uint16_t index, uint8_t sub) const
{
    for (size_t i = 0; i < m_abort_count; ++i) {
        if (m_aborts[i].index == index && (m_aborts[i].sub < 0 || m_aborts[i].sub == sub)) {
            return m_aborts[i].code;
        }
    }
    return 0;
}

// Starts a reply of the given mailbox type, or returns null when the queue is full; callers then
// give up on the reply. The whole slot is cleared because it may hold an older message, and the
// reply builders rely on unset fields and padding being zero.
uint8_t* Coe_Server::begin_reply(Mailbox_Queue& out, uint8_t type)
{
    uint8_t* reply = out.push_slot();
    if (reply == nullptr) {
        return nullptr;
    }
    std::memset(reply, 0, m_room + mbx::HEADER_SIZE);
    // The counter runs from 1 to 7 and then back to 1, leaving out 0. It advances only when a slot
    // was available, so a lost reply leaves no gap.
    m_counter = static_cast<uint8_t>(m_counter >= 7 ? 1 : m_counter + 1);
    reply[mbx::TYPE_COUNTER] = static_cast<uint8_t>(type | (m_counter << mbx::COUNTER_SHIFT));
    return reply;
}

// length excludes the mailbox header, which is what the header's length field holds; the queue is
// given the full size.
void Coe_Server::finish_reply(Mailbox_Queue& out, uint8_t* reply, size_t length)
{
    put16(reply + mbx::LENGTH, static_cast<uint16_t>(length));
    out.commit(mbx::HEADER_SIZE + length);
}

void Coe_Server::mailbox_error(Mailbox_Queue& out, uint16_t detail)
{
    uint8_t* reply = begin_reply(out, mbx::TYPE_ERROR);
    if (reply == nullptr) {
        return;
    }
    put16(reply + mbx::HEADER_SIZE, mbx::ERROR_SERVICE);
    put16(reply + mbx::HEADER_SIZE + 2, detail);
    finish_reply(out, reply, 4);
}

// Also closes the open transfer, so after any abort the master has to begin again with an
// initiate.
void Coe_Server::sdo_abort(Mailbox_Queue& out, uint16_t index, uint8_t sub, uint32_t code)
{
    m_transfer.active = false;
    uint8_t* reply = begin_reply(out, mbx::TYPE_COE);
    if (reply == nullptr) {
        return;
    }
    // An abort travels as an SDO request of the server.
    put16(reply + coe::HEADER, static_cast<uint16_t>(coe::SERVICE_SDO_REQUEST << 12));
    reply[coe::SDO_COMMAND] = coe::ABORT;
    put16(reply + coe::SDO_INDEX, index);
    reply[coe::SDO_SUBINDEX] = sub;
    put32(reply + coe::SDO_DATA, code);
    finish_reply(out, reply, coe::SDO_FRAME_SIZE);
}

void Coe_Server::emergency(const Emergency& emergency, Mailbox_Queue& out)
{
    uint8_t* reply = begin_reply(out, mbx::TYPE_COE);
    if (reply == nullptr) {
        return;
    }
    put16(reply + coe::HEADER, static_cast<uint16_t>(coe::SERVICE_EMERGENCY << 12));
    put16(reply + coe::HEADER + 2, emergency.code);
    reply[coe::HEADER + 4] = emergency.error_register;
    std::memcpy(reply + coe::HEADER + 5, emergency.data, sizeof emergency.data);
    // 10 bytes: two of CoE header, two of error code, one of error register and five of data.
    finish_reply(out, reply, 10);
}

// Entry point for one message from the master. The length is checked step by step, so no field is
// read before it is known to be present. Faults in the mailbox framing get a mailbox error, faults
// in the SDO protocol an SDO abort.
void Coe_Server::handle(const uint8_t* message, size_t size, Mailbox_Queue& out)
{
    if (size < mbx::HEADER_SIZE) {
        mailbox_error(out, mbx::ERROR_SIZE_TOO_SHORT);
        return;
    }
    const size_t length = get16(message + mbx::LENGTH);
    // The size check above keeps this subtraction from wrapping. A length shorter than the message
    // is accepted, as a mailbox may be sent with unused bytes behind the data.
    if (length > size - mbx::HEADER_SIZE) {
        mailbox_error(out, mbx::ERROR_INVALID_SIZE);
        return;
    }
    if ((message[mbx::TYPE_COUNTER] & mbx::TYPE_MASK) != mbx::TYPE_COE) {
        mailbox_error(out, mbx::ERROR_UNSUPPORTED_PROTOCOL);
        return;
    }
    if (length < 2) {
        mailbox_error(out, mbx::ERROR_SIZE_TOO_SHORT);
        return;
    }
    // The service is in the top four bits of the 16-bit CoE header, which travels low byte first,
    // so it is found in the second byte.
    const uint8_t service = static_cast<uint8_t>(message[coe::HEADER + 1] >> 4);
    if (service != coe::SERVICE_SDO_REQUEST) {
        mailbox_error(out, mbx::ERROR_SERVICE_NOT_SUPPORTED);
        return;
    }
    if (length < 3) {
        mailbox_error(out, mbx::ERROR_SIZE_TOO_SHORT);
        return;
    }
    const uint8_t command = message[coe::SDO_COMMAND];
    // The top three bits choose the operation: 0x40 gives 2 and 0x23 gives 1. The lower bits are
    // flags whose meaning depends on it.
    const uint8_t specifier = static_cast<uint8_t>(command >> 5);
    // Segments are 3 bytes and up; initiate frames are 10 bytes, though an
    // upload request of 6 (without the data bytes) is accepted too.
    if (specifier == coe::CCS_DOWNLOAD_SEGMENT) {
        download_segment(message, length, out);
        return;
    }
    if (specifier == coe::CCS_UPLOAD_SEGMENT) {
        upload_segment(message, out);
        return;
    }
    if (specifier == coe::CS_ABORT) {
        m_transfer.active = false;  // the client gave up; no reply
        return;
    }
    // Tested before the general length check because of the shorter form. An upload request below
    // 6 bytes falls through to that check and gets a size error.
    if (specifier == coe::CCS_UPLOAD_INITIATE && length >= 6) {
        upload_initiate(message, out);
        return;
    }
    if (length < coe::SDO_FRAME_SIZE) {
        mailbox_error(out, mbx::ERROR_SIZE_TOO_SHORT);
        return;
    }
    if (specifier == coe::CCS_DOWNLOAD_INITIATE) {
        download_initiate(message, length, out);
        return;
    }
    sdo_abort(out, get16(message + coe::SDO_INDEX), message[coe::SDO_SUBINDEX], abort_code::BAD_COMMAND);
}

// A new transfer from an initiate request; the last one, if any, is dropped.
void Coe_Server::begin_transfer(const uint8_t* m, bool upload)
{
    m_transfer = Transfer{};
    m_transfer.upload = upload;
    m_transfer.index = get16(m + coe::SDO_INDEX);
    m_transfer.sub = m[coe::SDO_SUBINDEX];
    m_transfer.complete = (m[coe::SDO_COMMAND] & coe::COMPLETE_ACCESS) != 0;
}

// Takes one of three ways: expedited data in the frame, a normal download that fits into this
// message, or the first part of a segmented one. The first two end in finish_download, the last
// leaves the transfer open for download_segment.
void Coe_Server::download_initiate(const uint8_t* m, size_t length, Mailbox_Queue& out)
{
    begin_transfer(m, false);
    const uint8_t command = m[coe::SDO_COMMAND];
    const uint16_t index = m_transfer.index;
    const uint8_t sub = m_transfer.sub;
    const bool complete = m_transfer.complete;
    if (complete && sub > 1) {
        log(false, index, sub, complete, 0, abort_code::UNSUPPORTED_ACCESS);
        sdo_abort(out, index, sub, abort_code::UNSUPPORTED_ACCESS);
        return;
    }
    if (command & coe::EXPEDITED) {
        // Two bits count the unused bytes of the four: command 0x2B has 2 unused and so carries 2,
        // 0x2F carries 1. Without a size indication all four are taken.
        const size_t size = (command & coe::SIZE_INDICATED) ? 4 - ((command >> 2) & 3) : 4;
        std::memcpy(m_transfer.data, m + coe::SDO_DATA, size);
        m_transfer.size = size;
        m_transfer.position = size;
        finish_download(out);
        return;
    }
    // The announced size comes from the master. Checking it here against the buffer also protects
    // the segments, which may not go past it.
    const size_t size = get32(m + coe::SDO_DATA);
    if (size > sizeof m_transfer.data) {
        log(false, index, sub, complete, static_cast<uint32_t>(size), abort_code::TOO_LONG);
        sdo_abort(out, index, sub, abort_code::TOO_LONG);
        return;
    }
    const size_t carried = length - coe::SDO_FRAME_SIZE;
    // Bytes beyond the announced size are ignored. With 122 bytes of SDO message, 112 remain
    // behind the header, so a value of 200 bytes leaves 88 for segments.
    const size_t taken = carried < size ? carried : size;
    std::memcpy(m_transfer.data, m + coe::SDO_DATA + 4, taken);
    m_transfer.size = size;
    m_transfer.position = taken;
    if (taken == size) {
        finish_download(out);
        return;
    }
    // More follows in segments: confirm the initiate, keep the transfer open.
    if (uint32_t abort = scripted_abort(index, sub)) {
        log(false, index, sub, complete, static_cast<uint32_t>(size), abort);
        sdo_abort(out, index, sub, abort);
        return;
    }
    // The scripted abort was applied above because the last segment goes straight to the
    // dictionary. The transfer is opened before the reply is queued and stays open even if the
    // queue is full.
    m_transfer.active = true;
    uint8_t* reply = begin_reply(out, mbx::TYPE_COE);
    if (reply == nullptr) {
        return;
    }
    put16(reply + coe::HEADER, static_cast<uint16_t>(coe::SERVICE_SDO_RESPONSE << 12));
    reply[coe::SDO_COMMAND] = static_cast<uint8_t>(coe::SCS_DOWNLOAD_INITIATE << 5);
    put16(reply + coe::SDO_INDEX, index);
    reply[coe::SDO_SUBINDEX] = sub;
    finish_reply(out, reply, coe::SDO_FRAME_SIZE);
}

// Appends one segment to the open download and, on the last one, hands the whole value to the
// dictionary. Until then the object keeps its old value, so a broken transfer changes nothing.
void Coe_Server::download_segment(const uint8_t* m, size_t length, Mailbox_Queue& out)
{
    const uint8_t command = m[coe::SDO_COMMAND];
    if (!m_transfer.active || m_transfer.upload) {
        sdo_abort(out, m_transfer.index, m_transfer.sub, abort_code::BAD_COMMAND);
        return;
    }
    // The stored toggle is the one expected next and flips after each accepted segment. A repeated
    // or skipped segment therefore shows up here and ends the transfer.
    if ((command & coe::TOGGLE) != m_transfer.toggle) {
        log(false, m_transfer.index, m_transfer.sub, m_transfer.complete, static_cast<uint32_t>(m_transfer.size),
            abort_code::TOGGLE);
        sdo_abort(out, m_transfer.index, m_transfer.sub, abort_code::TOGGLE);
        return;
    }
    // Three bytes are the CoE header and the command; handle has made sure they are there.
    size_t carried = length - 3;
    const size_t unused = (command >> 1) & 7;
    // The smallest frame always has room for 7 data bytes, so the command tells how many are
    // unused: 5 unused leaves 2. In longer frames every byte after the command is data.
    if (length == coe::SDO_FRAME_SIZE && unused != 0) {
        carried = 7 - unused;
    }
    if (m_transfer.position + carried > m_transfer.size) {
        log(false, m_transfer.index, m_transfer.sub, m_transfer.complete, static_cast<uint32_t>(m_transfer.size),
            abort_code::TOO_LONG);
        sdo_abort(out, m_transfer.index, m_transfer.sub, abort_code::TOO_LONG);
        return;
    }
    std::memcpy(m_transfer.data + m_transfer.position, m + coe::SDO_SEGMENT_DATA, carried);
    m_transfer.position += carried;
    // The response repeats the toggle of the segment just received, so it is saved before the
    // stored one flips.
    const uint8_t toggle = m_transfer.toggle;
    m_transfer.toggle ^= coe::TOGGLE;
    if (command & coe::LAST_SEGMENT) {
        // The last segment has to complete the size announced in the initiate exactly; a surplus
        // was already refused above.
        if (m_transfer.position != m_transfer.size) {
            log(false, m_transfer.index, m_transfer.sub, m_transfer.complete, static_cast<uint32_t>(m_transfer.size),
                abort_code::LENGTH_MISMATCH);
            sdo_abort(out, m_transfer.index, m_transfer.sub, abort_code::LENGTH_MISMATCH);
            return;
        }
        const uint32_t abort = m_dictionary.download(m_transfer.index, m_transfer.sub, m_transfer.complete,
                                                     m_transfer.data, m_transfer.size);
        log(false, m_transfer.index, m_transfer.sub, m_transfer.complete, static_cast<uint32_t>(m_transfer.size),
            abort);
        if (abort != 0) {
            sdo_abort(out, m_transfer.index, m_transfer.sub, abort);
            return;
        }
        m_transfer.active = false;
    }
    uint8_t* reply = begin_reply(out, mbx::TYPE_COE);
    if (reply == nullptr) {
        return;
    }
    put16(reply + coe::HEADER, static_cast<uint16_t>(coe::SERVICE_SDO_RESPONSE << 12));
    reply[coe::SDO_COMMAND] = static_cast<uint8_t>((coe::SCS_DOWNLOAD_SEGMENT << 5) | toggle);
    finish_reply(out, reply, coe::SDO_FRAME_SIZE);
}

// Completes a download whose data came entirely with the initiate. A scripted abort keeps the
// dictionary from being called at all, so the object stays unchanged.
void Coe_Server::finish_download(Mailbox_Queue& out)
{
    const uint16_t index = m_transfer.index;
    const uint8_t sub = m_transfer.sub;
    uint32_t abort = scripted_abort(index, sub);
    if (abort == 0) {
        abort = m_dictionary.download(index, sub, m_transfer.complete, m_transfer.data, m_transfer.size);
    }
    log(false, index, sub, m_transfer.complete, static_cast<uint32_t>(m_transfer.size), abort);
    m_transfer.active = false;
    if (abort != 0) {
        sdo_abort(out, index, sub, abort);
        return;
    }
    uint8_t* reply = begin_reply(out, mbx::TYPE_COE);
    if (reply == nullptr) {
        return;
    }
    put16(reply + coe::HEADER, static_cast<uint16_t>(coe::SERVICE_SDO_RESPONSE << 12));
    reply[coe::SDO_COMMAND] = static_cast<uint8_t>(coe::SCS_DOWNLOAD_INITIATE << 5);
    put16(reply + coe::SDO_INDEX, index);
    reply[coe::SDO_SUBINDEX] = sub;
    finish_reply(out, reply, coe::SDO_FRAME_SIZE);
}

// Reads the whole value into the transfer buffer at once. Later segments come from this copy, so
// the master gets a consistent value even if the object changes in between.
void Coe_Server::upload_initiate(const uint8_t* m, Mailbox_Queue& out)
{
    begin_transfer(m, true);
    const uint16_t index = m_transfer.index;
    const uint8_t sub = m_transfer.sub;
    const bool complete = m_transfer.complete;
    size_t size = 0;
    uint32_t abort = scripted_abort(index, sub);
    if (abort == 0) {
        abort = m_dictionary.upload(index, sub, complete, m_transfer.data, sizeof m_transfer.data, size);
    }
    log(true, index, sub, complete, static_cast<uint32_t>(size), abort);
    if (abort != 0) {
        sdo_abort(out, index, sub, abort);
        return;
    }
    uint8_t* reply = begin_reply(out, mbx::TYPE_COE);
    if (reply == nullptr) {
        return;
    }
    put16(reply + coe::HEADER, static_cast<uint16_t>(coe::SERVICE_SDO_RESPONSE << 12));
    put16(reply + coe::SDO_INDEX, index);
    reply[coe::SDO_SUBINDEX] = sub;
    const uint8_t access = complete ? coe::COMPLETE_ACCESS : 0;
    // Up to four bytes go inside the header, with the unused count in bits 2 and 3: 2 bytes give
    // (4 - 2) << 2 = 8. An empty value must take the normal form, because (4 - 0) << 2 = 16 would
    // spill out of these two bits.
    if (size <= 4 && size > 0) {
        reply[coe::SDO_COMMAND] = static_cast<uint8_t>((coe::SCS_UPLOAD_INITIATE << 5) | access | coe::EXPEDITED |
                                                       coe::SIZE_INDICATED | ((4 - size) << 2));
        std::memcpy(reply + coe::SDO_DATA, m_transfer.data, size);
        finish_reply(out, reply, coe::SDO_FRAME_SIZE);
        return;
    }
    reply[coe::SDO_COMMAND] = static_cast<uint8_t>((coe::SCS_UPLOAD_INITIATE << 5) | access | coe::SIZE_INDICATED);
    put32(reply + coe::SDO_DATA, static_cast<uint32_t>(size));
    // A 128-byte mailbox has 112 bytes left behind the SDO header. A 200-byte value sends 112 here
    // and the remaining 88 in one segment.
    const size_t room = m_room - coe::SDO_FRAME_SIZE;
    const size_t carried = size < room ? size : room;
    std::memcpy(reply + coe::SDO_DATA + 4, m_transfer.data, carried);
    finish_reply(out, reply, coe::SDO_FRAME_SIZE + carried);
    m_transfer.size = size;
    m_transfer.position = carried;
    m_transfer.active = carried < size;  // the rest follows in segments
}

// Sends the next part of the value that upload_initiate read. It never asks the dictionary, so
// neither access rights nor scripted aborts are looked at again.
void Coe_Server::upload_segment(const uint8_t* m, Mailbox_Queue& out)
{
    const uint8_t command = m[coe::SDO_COMMAND];
    if (!m_transfer.active || !m_transfer.upload) {
        sdo_abort(out, m_transfer.index, m_transfer.sub, abort_code::BAD_COMMAND);
        return;
    }
    if ((command & coe::TOGGLE) != m_transfer.toggle) {
        sdo_abort(out, m_transfer.index, m_transfer.sub, abort_code::TOGGLE);
        return;
    }
    uint8_t* reply = begin_reply(out, mbx::TYPE_COE);
    // Position and toggle are still unchanged here, so the master can ask for the same segment
    // again after a reply was lost to a full queue.
    if (reply == nullptr) {
        return;
    }
    const size_t room = m_room - 3;
    const size_t left = m_transfer.size - m_transfer.position;
    const size_t carried = left < room ? left : room;
    const bool last = carried == left;
    uint8_t segment_command = static_cast<uint8_t>((coe::SCS_UPLOAD_SEGMENT << 5) | m_transfer.toggle);
    size_t length = 3 + carried;
    if (last) {
        segment_command |= coe::LAST_SEGMENT;
    }
    // Short segments are filled up to the smallest frame, and the command tells how many bytes are
    // padding: 3 bytes of data give 4 unused, stored as 4 << 1. The padding is zero because
    // begin_reply cleared the slot.
    if (carried < 7) {
        segment_command = static_cast<uint8_t>(segment_command | ((7 - carried) << 1));
        length = coe::SDO_FRAME_SIZE;
    }
    put16(reply + coe::HEADER, static_cast<uint16_t>(coe::SERVICE_SDO_RESPONSE << 12));
    reply[coe::SDO_COMMAND] = segment_command;
    std::memcpy(reply + coe::SDO_SEGMENT_DATA, m_transfer.data + m_transfer.position, carried);
    finish_reply(out, reply, length);
    // Moves on only after the reply is queued; the copy above still needed the old position, and
    // the command the old toggle.
    m_transfer.position += carried;
    m_transfer.toggle ^= coe::TOGGLE;
    if (last) {
        m_transfer.active = false;
    }
}

}  // namespace ecat_sim
