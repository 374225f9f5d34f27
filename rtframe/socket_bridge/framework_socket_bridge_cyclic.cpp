// The correspondence handshake and the cyclic channel on port 60000: the
// slave's client sends its output image once per bridge period, the master's
// server answers with its own.
#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "bridge_wire.h"
#include "deadline.h"
#include "framework_socket_bridge.h"
#include "robust_mutex.h"
#include "xelo_log.h"

namespace {
// Name handed to Robust_Mutex together with the lock. Client and server use the same one for the
// single mutex that guards the cyclic images.
const char* const MUTEX_CYCLICS = "mutex_cyclics";
// Longest wait of the cyclic client for its semaphore before it looks at the stop and at the
// manager. It does not set the period of the exchange: a post ends the wait at once.
constexpr long LIVENESS_WAIT_MS = 77;

using bridge_wire::get_le32;
using bridge_wire::put_le32;

std::string type_code(Type_Definition type)
{
    return std::to_string(static_cast<int>(type));
}

// There is a single cyclic channel on one fixed port, so 0 is the only valid instance. Any other
// number ends the whole process through std::exit, not just the calling thread; no exception is
// thrown and the caller gets no chance to try again.
void check_instance(int instance_id, const char* function)
{
    if (instance_id != 0) {
        log_err(std::string("[Framework_Socket_Bridge][") + function +
                "] invalid instance id :: " + std::to_string(instance_id) + " .. going to terminate");
        std::exit(EXIT_FAILURE);
    }
}

}  // namespace

// ---- handshake -----------------------------------------------------------------------

uint32_t Framework_Socket_Bridge::send_receive_check_len_to_server(Socket_Client_Tcp* socket, uint32_t own_len)
{
    // One buffer serves both directions: the own length has already been sent when the server's
    // length overwrites it. The result is not judged here; the caller compares it and words the
    // error.
    uint8_t bytes[4];
    put_le32(bytes, own_len);
    socket->send_message_ex(bytes, sizeof(bytes), 0);
    socket->receive_message_ex(bytes, sizeof(bytes), 0);
    return get_le32(bytes);
}

// Counterpart of the exchange above with the order turned round. The client's length is kept in a
// buffer of its own, because it is still needed after the own length has been sent.
uint32_t Framework_Socket_Bridge::receive_send_check_len_to_server(Socket_Server_Tcp* socket, uint32_t own_len)
{
    uint8_t received[4];
    socket->receive_message_ex(received, sizeof(received), 0);
    uint8_t bytes[4];
    put_le32(bytes, own_len);
    socket->send_message_ex(bytes, sizeof(bytes), 0);
    return get_le32(received);
}

// Sends the whole list as one message, each name followed directly by four bytes of type code.
// Names have neither a length nor an end mark: "ab" and "c" make 2 + 4 + 1 + 4 = 11 bytes. The
// caller must pass as many types as names and room for one answer byte per name.
void Framework_Socket_Bridge::send_receive_check_message_to_server(Socket_Client_Tcp* socket,
                                                                   std::vector<std::string> names,
                                                                   std::vector<Type_Definition> types, uint8_t* answers)
{
    std::vector<uint8_t> message;
    for (std::size_t i = 0; i < names.size(); ++i) {
        message.insert(message.end(), names[i].begin(), names[i].end());
        uint8_t code[4];
        put_le32(code, static_cast<uint32_t>(types[i]));
        message.insert(message.end(), code, code + 4);
    }
    socket->send_message_ex(message.data(), static_cast<unsigned>(message.size()), 0);
    socket->receive_message_ex(answers, static_cast<unsigned>(names.size()), 0);
}

// Compares the client's list with the own one and answers item by item. The bytes to receive and
// the place of each item come from the own lists, as the message does not describe itself. The
// answers go to the client and also stay in the caller's array, so both sides can judge them.
void Framework_Socket_Bridge::receive_send_check_message_to_client(Socket_Server_Tcp* socket,
                                                                   std::vector<std::string> names,
                                                                   std::vector<Type_Definition> types, uint8_t* answers)
{
    std::size_t expected = 4 * types.size();
    for (const std::string& name : names)
        expected += name.size();
    std::vector<uint8_t> message(expected);
    socket->receive_message_ex(message.data(), static_cast<unsigned>(expected), 0);
    std::size_t position = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        // Reads as many bytes as the own name has, which the sum above has reserved, so the
        // comparison stays inside the message. A peer name that merely begins alike is still told
        // apart as a rule, because its further bytes then stand where the type code is expected.
        const bool same_name = std::equal(name.begin(), name.end(), message.begin() + static_cast<long>(position));
        position += name.size();
        // Both sides are brought to signed 32 bits before the comparison, so an enumerator with a
        // negative value would also survive the way through the unsigned wire form.
        const bool same_type = static_cast<int32_t>(get_le32(&message[position])) == static_cast<int32_t>(types[k]);
        position += 4;
        answers[k] = same_name && same_type ? bridge_wire::ITEM_MATCHED : bridge_wire::ITEM_NOT_MATCHED;
    }
    socket->send_message_ex(answers, static_cast<unsigned>(names.size()), 0);
}

// ---- cyclic channel: init ------------------------------------------------------------------

void Framework_Socket_Bridge::cyclic_server_socket_init_ex(void* socket_object, int instance_id)
{
    check_instance(instance_id, "cyclic_server_socket_init_ex");
    const std::string head = "[Framework_Socket_Bridge][cyclic_server_socket_init_ex] ";
    auto* socket = static_cast<Socket_Server_Tcp*>(socket_object);
    Bridge_Framework_Interface& bfi = m_bridge_framework_interface;
    try {
        // Images longer than a socket buffer go in packs: the bytes on the wire are the same.
        socket->set_up_socket(m_master_socket_address, bridge_wire::CYCLIC_PORT, true, bridge_wire::SOCKET_TIMEOUT_MS,
                              bridge_wire::MAX_CONNECTIONS, true);
        socket->wait_connection_ex(nullptr, nullptr);
        log_inf("Cyclics server socket new connection arrived");
        log_inf(head + "Checking client correspondance of output cyclics");
        const uint32_t own_output = bfi.get_output_cyclic_var_data_len();
        // The two directions cross: the server's output has to match the client's input, so the
        // server starts with its output and the client with its input. The second round does the
        // reverse. Changing the order on one board alone would compare the wrong images.
        const uint32_t client_input = receive_send_check_len_to_server(socket, own_output);
        if (client_input != own_output) {
            log_err("Output cyclics len = " + std::to_string(own_output) + " in server while " +
                    std::to_string(client_input) + " in client");
            throw std::runtime_error("Error in checking correspondance master-slave");
        }
        std::vector<std::string> names = bfi.get_output_cyclic_name_list();
        std::vector<Type_Definition> types = bfi.get_output_cyclic_type_list();
        std::vector<uint8_t> answers(names.size());
        receive_send_check_message_to_client(socket, names, types, answers.data());
        for (std::size_t k = 0; k < answers.size(); ++k)
            if (answers[k] == bridge_wire::ITEM_NOT_MATCHED) {
                log_err(head + "Output cyclic " + names[k] + " not found as input cyclic in client of type " +
                        type_code(types[k]) + " at pos " + std::to_string(k));
                throw std::runtime_error("Error in checking correspondance master-slave");
            }
        log_inf(head + "Client correspondance of output cyclics correctly checked");
        log_inf("Checking client correspondance of input cyclics ");
        const uint32_t own_input = bfi.get_input_cyclic_var_data_len();
        const uint32_t client_output = receive_send_check_len_to_server(socket, own_input);
        if (client_output != own_input) {
            log_err(head + "Input cyclics len = " + std::to_string(own_input) + " in server while " +
                    std::to_string(client_output) + " in client");
            throw std::runtime_error("Error in checking correspondance master-slave");
        }
        names = bfi.get_input_cyclic_name_list();
        types = bfi.get_input_cyclic_type_list();
        // Sized anew, since the input list may be longer or shorter than the output list whose
        // answers were held here before.
        answers.assign(names.size(), 0);
        receive_send_check_message_to_client(socket, names, types, answers.data());
        for (std::size_t k = 0; k < answers.size(); ++k)
            if (answers[k] == bridge_wire::ITEM_NOT_MATCHED) {
                log_err(head + "Input cyclic " + names[k] + " not found as output cyclic in client of type " +
                        type_code(types[k]) + " at pos " + std::to_string(k));
                throw std::runtime_error("Error in checking correspondance master-slave");
            }
        log_inf("Client correspondance of input cyclics correctly checked");
    } catch (const std::exception& error) {
        log_err(head + "error while setting up cyclics server socket: " + error.what());
        socket->close_socket();
        throw std::exception();
    }
}

// Client half of the cyclic handshake, to be run before cyclic_client_socket_run_ex. It connects
// to the master's address and follows the server step by step: length and list of the own input
// first, then length and list of the own output.
void Framework_Socket_Bridge::cyclic_client_socket_init_ex(void* socket_object, int instance_id)
{
    check_instance(instance_id, "cyclic_client_socket_run_ex");
    const std::string head = "[Framework_Socket_Bridge][cyclic_client_socket_init_ex] ";
    auto* socket = static_cast<Socket_Client_Tcp*>(socket_object);
    Bridge_Framework_Interface& bfi = m_bridge_framework_interface;
    try {
        socket->set_up_socket(m_master_socket_address, bridge_wire::CYCLIC_PORT, bridge_wire::SOCKET_TIMEOUT_MS, true);
        log_inf(head + "Cyclics client socket setup correctly");
        const uint32_t own_input = bfi.get_input_cyclic_var_data_len();
        const uint32_t server_output = send_receive_check_len_to_server(socket, own_input);
        if (server_output != own_input) {
            log_err(head + "Input cyclics len " + std::to_string(own_input) + " in client while " +
                    std::to_string(server_output) + " in server");
            throw std::runtime_error("Error in checking input correspondance master-slave");
        }
        std::vector<std::string> names = bfi.get_input_cyclic_name_list();
        std::vector<Type_Definition> types = bfi.get_input_cyclic_type_list();
        std::vector<uint8_t> answers(names.size());
        send_receive_check_message_to_server(socket, names, types, answers.data());
        for (std::size_t k = 0; k < answers.size(); ++k)
            if (answers[k] == bridge_wire::ITEM_NOT_MATCHED)
                log_err(head + "Input cyclic " + names[k] + " not found as output cyclic in server of type " +
                        type_code(types[k]) + " at pos " + std::to_string(k));
        const uint32_t own_output = bfi.get_output_cyclic_var_data_len();
        const uint32_t server_input = send_receive_check_len_to_server(socket, own_output);
        if (server_input != own_output) {
            log_err(head + "Output cyclics len = " + std::to_string(own_output) + " in client while " +
                    std::to_string(server_input) + " in server");
            throw std::runtime_error("Error in checking output correspondance master-slave");
        }
        names = bfi.get_output_cyclic_name_list();
        types = bfi.get_output_cyclic_type_list();
        answers.assign(names.size(), 0);
        send_receive_check_message_to_server(socket, names, types, answers.data());
        for (std::size_t k = 0; k < answers.size(); ++k)
            if (answers[k] == bridge_wire::ITEM_NOT_MATCHED)
                log_err(head + "output cyclic " + names[k] + " not found as input cyclic in server of type " +
                        type_code(types[k]) + "at pos " + std::to_string(k));
    } catch (const std::exception& error) {
        log_err(head + "error while setting up cyclics client socket :: " + error.what());
        socket->close_socket();
        throw std::exception();
    }
}

// ---- cyclic channel: run -------------------------------------------------------------------

void Framework_Socket_Bridge::cyclic_client_socket_run_ex(void* socket_object, int instance_id)
{
    check_instance(instance_id, "cyclic_client_socket_run_ex");
    auto* socket = static_cast<Socket_Client_Tcp*>(socket_object);
    Bridge_Framework_Interface& bfi = m_bridge_framework_interface;
    const std::string manager_stopped = "cyclic client --> manager not running after sem timeout";
    try {
        const uint32_t output_len = bfi.get_output_cyclic_var_data_len();
        const uint32_t input_len = bfi.get_input_cyclic_var_data_len();
        std::vector<uint8_t> send_buffer(std::max<uint32_t>(output_len, 1), 0);
        std::vector<uint8_t> receive_buffer(std::max<uint32_t>(input_len, 1), 0);
        // An empty output image is replaced by one byte, as the server answers only after it has
        // received something. An image of 40 bytes is sent as 40 bytes, an empty one as 1. The
        // buffers have the same minimum.
        const uint32_t send_len = output_len == 0 ? 1 : output_len;
        bool token_sent = false;
        for (;;) {
            for (;;) {
                const int error =
                    wait_semaphore_until(&m_sem_cyclics_socket_update, Deadline::after_ms(LIVENESS_WAIT_MS));
                if (error == 0)
                    break;
                if (error != ETIMEDOUT) {
                    log_err("errno :: " + std::to_string(error));
                    throw std::runtime_error("cyclic_client_socket_run_ex fail to sem_wait ");
                }
                check_stop();
                throw_if_thread_manager_is_not_running(manager_stopped);
            }
            // Without output the first post is spent on a token exchange, which the server expects
            // once before its loop. The continue then waits for the next post, so images flow from
            // the second period on.
            if (output_len == 0 && !token_sent) {
                uint8_t token = bridge_wire::FIRST_TOKEN;
                socket->send_message_ex(&token, 1, 0);
                socket->receive_message_ex(&token, 1, 0);
                token_sent = true;
                continue;
            }
            std::fill(send_buffer.begin(), send_buffer.end(), 0);
            // Both buffers are cleared each time so that nothing of the previous period can remain
            // in a byte that is not written anew.
            std::fill(receive_buffer.begin(), receive_buffer.end(), 0);
            Robust_Mutex held(bfi.mutex_cyclics(), MUTEX_CYCLICS, "");
            // Held over the whole exchange, so the output sent and the input stored belong to one
            // locked section, and other users of this mutex wait for the network round trip as
            // well. The guard is destroyed before the Robust_Mutex it refers to, also when the
            // socket throws.
            std::lock_guard<Robust_Mutex> lock(held);
            bfi.get_output_cyclic_var_data(send_buffer.data());
            socket->send_message_ex(send_buffer.data(), send_len, 0);
            socket->receive_message_ex(receive_buffer.data(), input_len, 0);
            bfi.set_input_cyclic_var_data(receive_buffer.data());
        }
    } catch (const std::exception& error) {
        log_err(std::string("[Framework_Socket_Bridge][cyclic_client_socket_run_ex] error while running cyclics socket "
                            "thread :: ") +
                error.what());
        socket->close_socket_at_once();
        throw std::exception();
    }
}

// Server half of the cyclic exchange, to be run after the handshake. It has no clock of its own:
// the client's message sets the pace, and each one received is answered with one output image. All
// errors are logged, close the socket and reach the caller as a bare exception.
void Framework_Socket_Bridge::cyclic_server_socket_run_ex(void* socket_object, int instance_id)
{
    check_instance(instance_id, "cyclic_server_socket_init_ex");
    auto* socket = static_cast<Socket_Server_Tcp*>(socket_object);
    Bridge_Framework_Interface& bfi = m_bridge_framework_interface;
    const std::string manager_stopped = "cyclic server --> manager not running after socket server timeout";
    try {
        const uint32_t input_len = bfi.get_input_cyclic_var_data_len();
        const uint32_t output_len = bfi.get_output_cyclic_var_data_len();
        std::vector<uint8_t> receive_buffer(std::max<uint32_t>(input_len, 1), 0);
        std::vector<uint8_t> send_buffer(std::max<uint32_t>(output_len, 1), 0);
        const uint32_t receive_len = input_len == 0 ? 1 : input_len;
        // Matches the client's first period without output: one byte in, one byte back, once. If
        // either side left this step out, the two would disagree on which byte belongs to which
        // message from then on.
        if (input_len == 0) {
            throw_if_thread_manager_is_not_running(manager_stopped);
            uint8_t token = 0;
            socket->receive_message_ex(&token, 1, 0);
            token = bridge_wire::FIRST_TOKEN;
            socket->send_message_ex(&token, 1, 0);
        }
        for (;;) {
            check_stop();
            throw_if_thread_manager_is_not_running(manager_stopped);
            // The whole message arrives before anything reaches the image.
            socket->receive_message_ex(receive_buffer.data(), receive_len, 0);
            {
                // The lock covers only the two copies and is released at the end of this block,
                // before the send. A slow peer therefore cannot keep the local framework from its
                // cyclic images.
                Robust_Mutex held(bfi.mutex_cyclics(), MUTEX_CYCLICS, "");
                std::lock_guard<Robust_Mutex> lock(held);
                // With an empty input image the byte received is only the client's signal and must
                // not be copied into the image.
                if (input_len != 0)
                    bfi.set_input_cyclic_var_data(receive_buffer.data());
                // Taken under the same lock as the input just stored, so no other holder of the
                // mutex can change the images between the two copies.
                bfi.get_output_cyclic_var_data(send_buffer.data());
            }
            socket->send_message_ex(send_buffer.data(), output_len, 0);
        }
    } catch (const std::exception& error) {
        log_err(std::string("[Framework_Socket_Bridge][cyclic_server_socket_run_ex] error while running cyclics socket "
                            "thread :: ") +
                error.what());
        socket->close_socket_at_once();
        throw std::exception();
    }
}
