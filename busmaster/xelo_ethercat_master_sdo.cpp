// CoE SDO transfers of the master: the CoE init commands of the ENI, the
// blocking uploads and downloads of the command server, and the SDO queue
// served by the SDO manager thread beside the cycle.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ecm_log.h"
#include "ethercatcoe.h"
#include "xelo_ethercat_master_class.h"

namespace {

// Both limits are in microseconds: downloads and plain uploads get 70 ms, while uploads that also
// return a code and emergency polls get 50 ms. The mailbox mutex is held for the whole transfer,
// so one slow slave delays the transfers to every other slave too.
constexpr uint32_t SDO_TIMEOUT_US = 70000;
constexpr uint32_t SDO_CODE_READ_TIMEOUT_US = 50000;
// 0x78000 is 491520, that is 480 KiB. The manager thread keeps an Sdo_Buffer on this stack during
// a transfer, so a larger ecm_sdo::BUFFER_SIZE takes its room from here.
constexpr std::size_t SDO_MANAGER_STACK = 0x78000;
// Where both mutexes are needed, the mailbox mutex is taken first and the list mutex inside it, as
// in clear_system and run_sdo_manager_ex. Taking them the other way round in one place could
// deadlock the manager thread with a clear_system call.
constexpr const char* MAILBOX_MUTEX = "m_mailbox_mutex";
constexpr const char* SDO_LIST_MUTEX = "m_sdo_list_mutex";

// The transfer buffer: the data plus room for an abort code.
struct Sdo_Buffer {
    // The zero fill matters: execute_sdo_request answers a failed upload with the first four
    // bytes, which must read as 0 when the transfer wrote no abort code there.
    uint8_t bytes[ecm_sdo::BUFFER_SIZE + 4] = {};
};

// Both ends of the range are allowed, so an empty transfer passes. The callers run it before they
// take the mailbox mutex, so a bad size is refused without waiting for a transfer in progress.
void check_size_ex(long size)
{
    if (size < 0 || size > ecm_sdo::BUFFER_SIZE)
        throw std::runtime_error("Attention: SDO data size " + std::to_string(size) + " out of 0.." +
                                 std::to_string(ecm_sdo::BUFFER_SIZE));
}

// Puts the code into the text as one raw character, not as digits: 0x41 appears in the log as "A",
// not as 65.
std::string code_char(unsigned char code)
{
    return std::string(1, static_cast<char>(code));
}

}  // namespace

// ---- CoE init commands ---------------------------------------------------------------

uint8_t ECM_Master::manage_and_send_CoE_cmd_ex(const CoE_InitCmd* cmd, uint16_t configadr, uint16_t mbx_l,
                                               uint16_t mbx_wo, uint16_t mbx_ro, uint8_t mbx_cnt)
{
    // Sends one init command and returns the mailbox counter as the transfer left it. The counter
    // comes in by value and no slave object is touched here, so the caller has to keep the
    // returned value for the next exchange with this slave. Each failure leaves by an exception,
    // with the master error set before it.
    ecm_log_inf("ECM_Master::manage_and_send_CoE_cmd_ex( ... )");
    uint8_t counter = mbx_cnt;
    const auto index = static_cast<uint16_t>(cmd->index_m_el);
    const auto subindex = static_cast<uint8_t>(cmd->sub_index_m_el);
    int wkc = 0;
    bool sent = false;
    // The enumerator SDO_upload selects the write to the slave here, and SDO_download the read
    // below. A write without data, or any other ccs, matches neither branch: nothing is sent, sent
    // stays false and the command ends in the exception at the bottom.
    if (cmd->ccs_m_el == CoE_InitCmd::SDO_upload && cmd->has_data_o_el) {
        // Ccs 1: a download to the slave.
        Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, MAILBOX_MUTEX);
        std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
        wkc = ec_SDOwrite_ecm(configadr, mbx_l, mbx_wo, mbx_ro, &counter, index, subindex, cmd->complete_access_o_att,
                              static_cast<int>(cmd->data_o_el.size()), cmd->data_o_el.data(), SDO_TIMEOUT_US);
        sent = true;
    } else if (cmd->ccs_m_el == CoE_InitCmd::SDO_download) {
        // Ccs 2: an upload from the slave, checked against Data.
        int size = cmd->has_data_o_el ? static_cast<int>(cmd->data_o_el.size()) : 0;
        // Without expected data size is 0, but the buffer still has four bytes, so buffer.data()
        // points to real storage. With six expected bytes both are 6.
        std::vector<uint8_t> buffer(static_cast<std::size_t>(std::max(size, 4)), 0);
        {
            // The inner block ends the lock with the transfer, so the comparison and the error
            // handling run with the mailbox free again.
            Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, MAILBOX_MUTEX);
            std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
            wkc = ec_SDOread_ecm(configadr, mbx_l, mbx_wo, mbx_ro, &counter, index, subindex, false, &size,
                                 buffer.data(), SDO_TIMEOUT_US);
        }
        sent = true;
        if (wkc > 0) {
            // size now holds the length the read left in it, and it has to stay within the buffer
            // for this copy. The bytes are stored before they are compared, so after a mismatch
            // m_last_data_read still shows what the slave sent.
            m_last_data_read.assign(buffer.begin(), buffer.begin() + size);
            if (cmd->has_data_o_el && bytes_differ_ex(m_last_data_read, cmd->data_o_el)) {
                set_last_master_error(ECAT_XML_SDO, DATA_NOT_VALIDATE, 0);
                throw std::runtime_error("Attention: read sdo xml data no expected");
            }
        }
    }
    if (sent && wkc > 0)
        return counter;
    // The slave number stored with the error is derived from check_slave_active(), not from
    // configadr: it is a position counted along the segment. The counter is lost on this path, and
    // the caller keeps its old one.
    set_last_master_error(ECAT_XML_SDO, NO_FRAME_READ, check_slave_active() + ecm_shm::FIRST_SLAVE_NUMBER);
    throw std::runtime_error("Attention: no read sdo xml mailbox");
}

// ---- blocking transfers ----------------------------------------------------------------

ECM_Slave& ECM_Master::sdo_slave_ex(uint16_t conf_addr, const char* caller)
{
    // Turns an address into a slave that can take part in a mailbox transfer, or throws; caller
    // only serves the text. The result refers into m_slave, which clear_system empties under the
    // mailbox mutex, so call this with that mutex held and drop the reference before releasing it.
    ECM_Slave* slave = find_slave(conf_addr);
    if (slave == nullptr)
        throw std::runtime_error(std::string("Attention: ") + caller + " -> no slave with address " +
                                 std::to_string(conf_addr));
    if (!slave->has_mailbox())
        throw std::runtime_error(std::string("Attention: ") + caller +
                                 " -> not mailbox at slave: " + std::to_string(conf_addr));
    return *slave;
}

void ECM_Master::get_data_via_sdo_ex(uint16_t conf_addr, int index, int subindex, int /*size*/,
                                     std::vector<uint8_t>* data)
{
    // The length asked for is data->size(), not the size parameter, which is ignored. The caller
    // must therefore size the vector beforehand: two bytes for a 16-bit object. On success the
    // vector is cut to the length received, and on an exception it keeps its old content.
    check_size_ex(static_cast<long>(data->size()));
    Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, MAILBOX_MUTEX);
    std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
    ECM_Slave& slave = sdo_slave_ex(conf_addr, "get_data_via_sdo_ex");
    Sdo_Buffer buffer;
    // The counter is read, used and stored back under one hold of the mailbox mutex. Two transfers
    // to the same slave could otherwise start from the same counter value.
    uint8_t counter = slave.get_mailbox_counter();
    int size = static_cast<int>(data->size());
    const int wkc = ec_SDOread_ecm(conf_addr, slave.get_mailbox_length(), slave.get_mailbox_writeoffset(),
                                   slave.get_mailbox_readoffset(), &counter, static_cast<uint16_t>(index),
                                   static_cast<uint8_t>(subindex), false, &size, buffer.bytes, SDO_TIMEOUT_US);
    // Stored before the result is checked, so the slave object follows the counter even when the
    // transfer failed and the method throws.
    slave.set_mailbox_counter(counter);
    if (wkc <= 0)
        throw std::runtime_error("Attention: Frame read workcounter is zero");
    data->assign(buffer.bytes, buffer.bytes + size);
}

void ECM_Master::set_data_via_sdo_ex(uint16_t conf_addr, int index, int subindex, unsigned int size,
                                     std::vector<uint8_t> data)
{
    // size only repeats the length of data, and a disagreement is refused before anything goes to
    // the slave. The vector is a copy owned by this call, so the caller's bytes stay as they are.
    if (size != data.size())
        throw std::runtime_error("Attention: data size not correct");
    check_size_ex(static_cast<long>(size));
    Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, MAILBOX_MUTEX);
    std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
    ECM_Slave& slave = sdo_slave_ex(conf_addr, "set_data_via_sdo_ex");
    uint8_t counter = slave.get_mailbox_counter();
    const int wkc =
        ec_SDOwrite_ecm(conf_addr, slave.get_mailbox_length(), slave.get_mailbox_writeoffset(),
                        slave.get_mailbox_readoffset(), &counter, static_cast<uint16_t>(index),
                        static_cast<uint8_t>(subindex), false, static_cast<int>(size), data.data(), SDO_TIMEOUT_US);
    slave.set_mailbox_counter(counter);
    if (wkc <= 0)
        throw std::runtime_error("Attention: Frame read workcounter is zero");
}

void ECM_Master::get_data_via_sdo_and_get_code_ex(uint16_t conf_addr, int index, int subindex, int /*size*/,
                                                  std::vector<uint8_t>* data, unsigned char* code)
{
    // Works like get_data_via_sdo_ex, with the vector's size as the requested length, but also
    // hands back a result code. The caller has to look at *code before it uses the data.
    check_size_ex(static_cast<long>(data->size()));
    Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, MAILBOX_MUTEX);
    std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
    ECM_Slave& slave = sdo_slave_ex(conf_addr, "get_data_via_sdo_ex_and_get_code_ex");
    Sdo_Buffer buffer;
    uint8_t counter = slave.get_mailbox_counter();
    int size = static_cast<int>(data->size());
    const int wkc = ec_SDOread_get_code_ecm(conf_addr, slave.get_mailbox_length(), slave.get_mailbox_writeoffset(),
                                            slave.get_mailbox_readoffset(), &counter, static_cast<uint16_t>(index),
                                            static_cast<uint8_t>(subindex), false, &size, buffer.bytes,
                                            SDO_CODE_READ_TIMEOUT_US, code);
    slave.set_mailbox_counter(counter);
    // A code of RESULT_FAILED counts as an answer, even with a working counter of 0: the method
    // then returns normally and data receives what the transfer left in the buffer. Only silence
    // without that code throws.
    if (wkc <= 0 && *code != ecm_sdo::RESULT_FAILED)
        throw std::runtime_error("Attention: get_data_via_sdo_ex_and_get_code_ex -> Frame read workcounter is zero");
    data->assign(buffer.bytes, buffer.bytes + size);
}

void ECM_Master::set_data_via_sdo_and_get_code_ex(uint16_t conf_addr, int index, int subindex, unsigned int size,
                                                  std::vector<uint8_t>* data, unsigned char* code)
{
    // data works in both directions: it carries the bytes to write and, after an abort, comes back
    // holding the abort code. It is therefore copied to a local buffer for the transfer and stays
    // unchanged on success.
    if (size != data->size())
        throw std::runtime_error("Attention: data size not correct");
    check_size_ex(static_cast<long>(size));
    Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, MAILBOX_MUTEX);
    std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
    ECM_Slave& slave = sdo_slave_ex(conf_addr, "set_data_via_sdo_ex_and_get_code_ex");
    Sdo_Buffer buffer;
    std::copy(data->begin(), data->end(), buffer.bytes);
    uint8_t abort_code[4] = {0, 0, 0, 0};
    uint8_t counter = slave.get_mailbox_counter();
    const int wkc = ec_SDOwrite_get_code_ecm(conf_addr, slave.get_mailbox_length(), slave.get_mailbox_writeoffset(),
                                             slave.get_mailbox_readoffset(), &counter, static_cast<uint16_t>(index),
                                             static_cast<uint8_t>(subindex), false, static_cast<int>(size),
                                             buffer.bytes, SDO_TIMEOUT_US, code, abort_code);
    slave.set_mailbox_counter(counter);
    // Tested before the working counter, so that a refusal by the slave reaches the caller as a
    // result and not as an exception. data is then four bytes long whatever was written: a
    // two-byte download that is refused returns a vector of four.
    if (*code == ecm_sdo::RESULT_FAILED) {
        data->assign(abort_code, abort_code + 4);
        return;
    }
    if (wkc <= 0)
        throw std::runtime_error("Attention: set_data_via_sdo_ex_and_get_code_ex -> Frame read workcounter is zero");
}

void ECM_Master::get_emcy_data_via_sdo(uint16_t conf_addr, int index, int subindex, int size,
                                       std::vector<uint8_t>* data, unsigned char* code)
{
    // The caller must size data to hold size bytes beforehand, because only its raw pointer is
    // handed on and the vector is not resized afterwards. An unknown slave or one without a
    // mailbox still throws through sdo_slave_ex.
    Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, MAILBOX_MUTEX);
    std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
    ECM_Slave& slave = sdo_slave_ex(conf_addr, "get_emcy_data_via_sdo");
    uint8_t counter = slave.get_mailbox_counter();
    const int wkc = ec_emcy_SDOread_get_code_ecm(conf_addr, slave.get_mailbox_length(), slave.get_mailbox_writeoffset(),
                                                 slave.get_mailbox_readoffset(), &counter, static_cast<uint16_t>(index),
                                                 static_cast<uint8_t>(subindex), false, &size, data->data(),
                                                 SDO_CODE_READ_TIMEOUT_US, code);
    // Getting nothing is a normal outcome of a poll, so it is logged and not thrown. The caller
    // learns the outcome through *code.
    if (wkc <= 0)
        ecm_log_inf("get_emcy_data_via_sdo NO DATA code:" + code_char(*code));
    else
        ecm_log_inf("get_emcy_data_via_sdo DATA PRESENT code:" + code_char(*code));
}

template <typename T>
T ECM_Master::read_reg_with_mbx_ex(uint16_t slave_addr, int index, int subindex)
{
    // The vector's length is what get_data_via_sdo_ex requests, so the width of T decides how many
    // bytes are asked for.
    std::vector<uint8_t> bytes(sizeof(T), 0);
    get_data_via_sdo_ex(slave_addr, index, subindex, static_cast<int>(bytes.size()), &bytes);
    T value = 0;
    // CoE data is little-endian, so the value is built from the last byte down, whatever the byte
    // order of the host. The bytes 34 12 give 0x12 first, then (0x12 << 8) | 0x34 = 0x1234. A
    // reply shorter than T leaves the high bytes 0.
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}

// The template body is in this source file, so other files can link only against the types
// instantiated here. A further type needs its own line.
template unsigned char ECM_Master::read_reg_with_mbx_ex<unsigned char>(uint16_t, int, int);
template unsigned short ECM_Master::read_reg_with_mbx_ex<unsigned short>(uint16_t, int, int);
template unsigned int ECM_Master::read_reg_with_mbx_ex<unsigned int>(uint16_t, int, int);

// ---- the queue -----------------------------------------------------------------------

bool ECM_Master::sdo_queue_open() const
{
    // PUSH_SDO_FAILED must not close the queue: push_sdo_ex sets it for a refused request, and a
    // single wrong size would otherwise block every later push and pop. Any other recorded error,
    // or a state other than OP, closes it.
    return m_actual_ethercat_state == OP_STATE &&
           (m_last_error_type == NOT_ERROR_PRESENT || m_last_error_type == PUSH_SDO_FAILED);
}

void ECM_Master::push_sdo_ex(uint16_t conf_addr, int index, int subindex, int size, std::vector<uint8_t> data,
                             unsigned char code)
{
    // Only checks and queues the request; the manager thread does the transfer and pop_sdo_ex
    // fetches the result later. An exception from here means that nothing was queued.
    if (!sdo_queue_open()) {
        set_last_master_error(PUSH_SDO_FAILED, ACTUAL_STATE_NO_CORRECT, 0);
        throw std::runtime_error("Attention: Push Sdo not permitted in this state !");
    }
    const ECM_Slave* slave = find_slave(conf_addr);
    // An unknown address passes this test on purpose of its form: slave is then null, and the
    // manager thread answers the request with RESULT_FAILED. Only a known slave without a mailbox
    // is refused at once.
    if (slave != nullptr && !slave->has_mailbox())
        throw std::runtime_error("Attention: Push sdo -> not mailbox at slave: " + std::to_string(conf_addr));
    // size must be in range and equal to the number of bytes, for uploads too, where the content
    // is only a placeholder for the length wanted. With the code check active, the size must also
    // match the code; the emergency poll is exempt from that second test.
    bool accepted = size >= 0 && size <= ecm_sdo::BUFFER_SIZE && static_cast<std::size_t>(size) == data.size();
    if (accepted && m_control_sdo_code_is_active == 1) {
        if (code == ecm_sdo::EMERGENCY_POLL)
            ecm_log_war("SDO EMCY REQUEST -> TESTING");
        else
            accepted = ecm_sdo::size_of_code(code) == size;
    }
    if (!accepted) {
        set_last_master_error(PUSH_SDO_FAILED, DIM_NOT_CORRECT, 0);
        throw std::runtime_error("Attention: Push sdo code or dim not correct");
    }
    {
        Robust_Mutex sdo_list_mutex = ecm_mutex(&m_sdo_list_mutex, SDO_LIST_MUTEX);
        std::lock_guard<Robust_Mutex> lists(sdo_list_mutex);
        SDOTypemanage request;
        request.conf_addr = conf_addr;
        request.index_el = index;
        request.sub_index_el = subindex;
        request.dim_data_el = size;
        request.sdo_code = code;
        request.data_el = std::move(data);
        m_list_sdo_out.push_back(std::move(request));
    }
    // One post for each request, made after the request is in the list. Posted earlier, it could
    // wake the thread to an empty list, and the request would then wait for the next post.
    sem_post(&m_sem_list_no_empty);
}

int ECM_Master::pop_sdo_ex(uint16_t* conf_addr, int* index, int* subindex, int* size, std::vector<uint8_t>* data,
                           unsigned char* code)
{
    if (!sdo_queue_open())
        throw std::runtime_error("Attention: Pop Sdo not permitted in this state");
    Robust_Mutex sdo_list_mutex = ecm_mutex(&m_sdo_list_mutex, SDO_LIST_MUTEX);
    std::lock_guard<Robust_Mutex> lists(sdo_list_mutex);
    // Returns the number of results before this one was taken: with three waiting it returns 3 and
    // leaves two. At 0 the output parameters are not written, so test the return value first. The
    // call does not wait for results.
    const int waiting = static_cast<int>(m_list_sdo_in.size());
    if (waiting > 0) {
        SDOTypemanage& result = m_list_sdo_in.front();
        *conf_addr = result.conf_addr;
        *index = result.index_el;
        *subindex = result.sub_index_el;
        *size = result.dim_data_el;
        *data = std::move(result.data_el);
        *code = result.sdo_code;
        m_list_sdo_in.pop_front();
    }
    return waiting;
}

void ECM_Master::clear_sdo_lists()
{
    Robust_Mutex sdo_list_mutex = ecm_mutex(&m_sdo_list_mutex, SDO_LIST_MUTEX);
    std::lock_guard<Robust_Mutex> lists(sdo_list_mutex);
    m_list_sdo_out.clear();
    m_list_sdo_in.clear();
    // Tells the manager thread that the request it copied is no longer at the front of the list.
    // Semaphore posts of the dropped requests remain; the thread wakes for them, finds the list
    // empty and waits again.
    ++m_sdo_list_generation;
}

// Does one transfer and turns the request into its own result, so the same object can move to the
// result list. The caller holds the mailbox mutex, which keeps the slave pointer and its counter
// valid. Failures are written into the request, so that whoever pops it gets an answer for each
// one.
void ECM_Master::execute_sdo_request(SDOTypemanage& request)
{
    // A failed transfer answers 0x80 with 4 data bytes: the slave's abort
    // code, or 0 when there was no abort.
    auto failed = [&request](const uint8_t* abort_code) {
        request.sdo_code = ecm_sdo::RESULT_FAILED;
        request.data_el.assign(abort_code, abort_code + 4);
        request.dim_data_el = 4;
    };
    static const uint8_t no_abort[4] = {0, 0, 0, 0};
    ECM_Slave* slave = find_slave(request.conf_addr);
    if (slave == nullptr || !slave->has_mailbox()) {
        ecm_log_err("ECM_Master::run_sdo_manager_ex: no slave with a mailbox at address " +
                    std::to_string(request.conf_addr));
        failed(no_abort);
        return;
    }
    const auto index = static_cast<uint16_t>(request.index_el);
    const auto subindex = static_cast<uint8_t>(request.sub_index_el);
    uint8_t counter = slave->get_mailbox_counter();
    // The call replaces EMERGENCY_POLL in sdo_code with the code it found, and 0 is logged as no
    // data. The null data pointer means that only this code is delivered.
    if (request.sdo_code == ecm_sdo::EMERGENCY_POLL) {
        int size = request.dim_data_el;
        ec_emcy_SDOread_get_code_ecm(request.conf_addr, slave->get_mailbox_length(), slave->get_mailbox_writeoffset(),
                                     slave->get_mailbox_readoffset(), &counter, index, subindex, false, &size, nullptr,
                                     SDO_CODE_READ_TIMEOUT_US, &request.sdo_code);
        ecm_log_inf(std::string("get_emcy_data_via_sdo ") + (request.sdo_code ? "DATA PRESENT" : "NO DATA") +
                    " code:" + code_char(request.sdo_code));
    }
    // The length is checked again before the copy into the fixed buffer, as the copy itself has no
    // bound. A request with neither transfer bit has nothing to transfer and keeps its code.
    if (request.dim_data_el < 0 || request.dim_data_el > ecm_sdo::BUFFER_SIZE ||
        request.data_el.size() != static_cast<std::size_t>(request.dim_data_el)) {
        if (request.sdo_code & (ecm_sdo::DOWNLOAD_BIT | ecm_sdo::UPLOAD_BIT))
            failed(no_abort);
        return;
    }
    Sdo_Buffer buffer;
    // The download bit is tested first, so a code carrying both bits is a download. Its outcome is
    // judged by sdo_code alone: after success the request keeps the data and size that were
    // pushed.
    if (request.sdo_code & ecm_sdo::DOWNLOAD_BIT) {
        std::copy(request.data_el.begin(), request.data_el.end(), buffer.bytes);
        uint8_t abort_code[4] = {0, 0, 0, 0};
        ec_SDOwrite_get_code_ecm(request.conf_addr, slave->get_mailbox_length(), slave->get_mailbox_writeoffset(),
                                 slave->get_mailbox_readoffset(), &counter, index, subindex, false, request.dim_data_el,
                                 buffer.bytes, SDO_TIMEOUT_US, &request.sdo_code, abort_code);
        if (request.sdo_code == ecm_sdo::RESULT_FAILED)
            failed(abort_code);
    } else if (request.sdo_code & ecm_sdo::UPLOAD_BIT) {
        // A copy is passed because the call changes it to the received length, while dim_data_el
        // must keep the requested one. For a request of 4 and an object of two bytes 34 12, the
        // result is 34 12 00 00 with size 4.
        int size = request.dim_data_el;
        const int wkc =
            ec_SDOread_get_code_ecm(request.conf_addr, slave->get_mailbox_length(), slave->get_mailbox_writeoffset(),
                                    slave->get_mailbox_readoffset(), &counter, index, subindex, false, &size,
                                    buffer.bytes, SDO_CODE_READ_TIMEOUT_US, &request.sdo_code);
        if (wkc > 0) {
            // A shorter object keeps the request's size; its missing high bytes are 0.
            std::fill(buffer.bytes + size, buffer.bytes + ecm_sdo::BUFFER_SIZE, 0);
            request.data_el.assign(buffer.bytes, buffer.bytes + request.dim_data_el);
        } else {
            failed(buffer.bytes);
        }
    }
    slave->set_mailbox_counter(counter);
}

// ---- the SDO manager thread ------------------------------------------------------------

void ECM_Master::start_extra_sdo_manager_ex()
{
    ecm_log_inf("ECM_Master::start_extra_sdo_manager ( ... )");
    // A second start while the thread runs does nothing. The semaphore is set up once and kept
    // across stop and start, since its ready flag is not reset by stop_sdo_manager.
    if (m_sdomanager_run)
        return;
    if (!m_sem_list_no_empty_ready) {
        if (sem_init(&m_sem_list_no_empty, 0, 0) != 0) {
            ecm_log_inf("\tFailed to sem_init...try to destroy");
            if (sem_destroy(&m_sem_list_no_empty) != 0)
                throw std::runtime_error(std::string("Failed to sem_destroy ") + std::strerror(errno));
            if (sem_init(&m_sem_list_no_empty, 0, 0) != 0)
                throw std::runtime_error(std::string("Failed to sem_init again... ") + std::strerror(errno));
        }
        m_sem_list_no_empty_ready = true;
    }
    ecm_log_inf("sem m_sem_list_no_empty mappato");
    ecm_log_inf("sem m_sem_op_thread_have_priority mappato");
    // The stop request of an earlier run has to be cleared before the thread exists; otherwise the
    // new thread would see it and leave at once.
    m_sdo_manager_stop.clear();
    m_sdomanager_run = true;
    try {
        m_sdo_manager_thread.start_ex(SDOmanagerThreadStartup, this, "xelo_sdo_manager", SDO_MANAGER_STACK);
    } catch (const Thread_Error& error) {
        m_sdomanager_run = false;
        throw std::runtime_error(std::string("Failed to create sdo manager Thread") + std::strerror(error.code()));
    } catch (const std::exception&) {
        // Another exception can arrive with the thread already running. The flag then follows the
        // real state of the thread, so that stop_sdo_manager still joins it.
        m_sdomanager_run = m_sdo_manager_thread.is_started();
        throw;
    }
}

void* ECM_Master::SDOmanagerThreadStartup(void* master)
{
    // Five below the highest FIFO priority: with a maximum of 99 this gives 94. If setting it
    // fails, the thread logs that and serves the queue at the priority it has.
    if (set_fifo_priority(sched_get_priority_max(SCHED_FIFO) - 5) != 0)
        ecm_log_err("-- pthread_setschedparam error!!!");
    static_cast<ECM_Master*>(master)->run_sdo_manager_ex();
    return nullptr;
}

void ECM_Master::run_sdo_manager_ex()
{
    while (!m_sdo_manager_stop.is_set()) {
        if (sem_wait(&m_sem_list_no_empty) != 0)
            continue;  // EINTR
        // The flag is tested again after waking, because stop_sdo_manager wakes the thread with a
        // post that belongs to no request.
        if (m_sdo_manager_stop.is_set())
            break;
        try {
            SDOTypemanage request;
            uint64_t generation = 0;
            {
                // The list mutex is held only for the copy and released before the mailbox mutex
                // is taken. This keeps the lock order, and pushes and pops need not wait for a
                // transfer.
                Robust_Mutex sdo_list_mutex = ecm_mutex(&m_sdo_list_mutex, SDO_LIST_MUTEX);
                std::lock_guard<Robust_Mutex> lists(sdo_list_mutex);
                if (m_list_sdo_out.empty())
                    continue;
                // The request is copied and stays at the front until its result is ready. The
                // generation is noted with it under the same lock, so the two belong together.
                request = m_list_sdo_out.front();
                generation = m_sdo_list_generation;
            }
            {
                // The slave list changes only under this mutex (clear_system).
                Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, MAILBOX_MUTEX);
                std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
                {
                    Robust_Mutex sdo_list_mutex = ecm_mutex(&m_sdo_list_mutex, SDO_LIST_MUTEX);
                    std::lock_guard<Robust_Mutex> lists(sdo_list_mutex);
                    // clear_system may have held the mailbox mutex while this thread waited for
                    // it, and the slave may be gone.
                    if (generation != m_sdo_list_generation)
                        continue;  // the lists were emptied meanwhile
                }
                execute_sdo_request(request);
            }
            Robust_Mutex sdo_list_mutex = ecm_mutex(&m_sdo_list_mutex, SDO_LIST_MUTEX);
            std::lock_guard<Robust_Mutex> lists(sdo_list_mutex);
            // Checked once more, as the lists can be cleared during the transfer. If the copy was
            // made at generation 7 and the counter is now 8, the result is dropped: pop_front
            // would hit an empty list or remove a newer request.
            if (generation == m_sdo_list_generation) {
                m_list_sdo_out.pop_front();
                m_list_sdo_in.push_back(std::move(request));
            }
        } catch (const std::exception& e) {
            ecm_log_err(std::string("ECM_Master::run_sdo_manager_ex: ") + e.what());
        }
    }
    ecm_log_inf("--- Delete xelo_sdo_manager thread ---");
}

void ECM_Master::stop_sdo_manager()
{
    if (!m_sdomanager_run)
        return;
    // The flag is set before the post. In the other order the thread could wake, find no stop
    // request and wait again, and the join would never return. A transfer in progress is finished
    // first.
    m_sdo_manager_stop.request();
    sem_post(&m_sem_list_no_empty);
    try {
        m_sdo_manager_thread.join_ex();
    } catch (const std::exception& e) {
        ecm_log_err(std::string("ECM_Master::stop_sdo_manager: ") + e.what());
    }
    m_sdomanager_run = false;
}
