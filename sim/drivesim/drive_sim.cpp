/*
 * Plays servo drives against the framework's shared memory, moving values between typed framework
 * variables and bit-packed process images. The constructor turns the descriptor into bindings and
 * images per drive, start_ex resolves the bindings to framework ids, and one thread then repeats
 * read, step, write and report for each tick. Asynchronous reads and writes come in through
 * responder handlers instead and reach the same models, so m_lock guards those models against the
 * cycle. Construction, start_ex and stop have to happen in that order.
 */
#include "drive_sim.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "xelo_app_desc_manager.h"
#include "xelo_log.h"
#include "xelo_thread_mtx_wrapper.h"

namespace {

// Pads to at least four digits, so 6 gives 0x0006; a value above 0xffff simply prints longer, and
// 16 characters hold even eight digits.
std::string hex4(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Bit 0 of value lands at the offset, counted from the lowest bit of image byte 0: offset 19 is
// byte 2, bit 3. Zero bits are cleared explicitly, because the image keeps its content between
// cycles and an old 1 would otherwise survive. The caller guarantees that the image reaches offset
// + bits.
void put_bits(std::vector<uint8_t>& image, uint32_t offset, const uint8_t* value, uint32_t bits)
{
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t at = offset + i;
        const bool bit = (value[i / 8] >> (i % 8)) & 1u;
        image[at / 8] =
            static_cast<uint8_t>(bit ? image[at / 8] | (1u << (at % 8)) : image[at / 8] & ~(1u << (at % 8)));
    }
}

// Inverse of put_bits, with the same bit numbering. The destination bytes are zeroed first,
// rounded up to whole bytes, since the loop only ever sets bits; bytes of value past that size are
// left untouched.
void take_bits(const std::vector<uint8_t>& image, uint32_t offset, uint8_t* value, uint32_t bits)
{
    std::memset(value, 0, (bits + 7) / 8);
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t at = offset + i;
        if ((image[at / 8] >> (at % 8)) & 1u)
            value[i / 8] = static_cast<uint8_t>(value[i / 8] | (1u << (i % 8)));
    }
}

// Width of a variable in the process image, used both to size the images and to move the bits. A
// BIT_FSM takes one bit whatever its byte_dim; types not listed fall back to byte_dim, so 3 bytes
// count as 24 bits.
uint32_t bits_of(Type_Definition type, uint32_t byte_dim)
{
    switch (type) {
    case BIT_FSM: return 1;
    case INT8_FSM:
    case UINT8_FSM: return 8;
    case INT16_FSM:
    case UINT16_FSM: return 16;
    case INT32_FSM:
    case UINT32_FSM:
    case FLOAT_FSM: return 32;
    case DOUBLE_FSM:
    case INT64_FSM:
    case UINT64_FSM: return 64;
    default: return byte_dim * 8;
    }
}

// Copies the object representation without converting it, so a float keeps its bit pattern. The
// bytes are in host order, and put_bits sends byte 0 first, which gives the little-endian layout
// of process data on a little-endian host.
template <typename T>
void read_input(Framework_Shared_Memory_Manager& framework, int id, uint8_t* bytes)
{
    const T value = framework.get_input_ex<T>(id, false);
    std::memcpy(bytes, &value, sizeof(T));
}

template <typename T>
void write_output(Framework_Shared_Memory_Manager& framework, int id, const uint8_t* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    framework.set_output_ex<T>(id, value);
}

// Picks the C++ type that matches the descriptor type, since the framework access is a template.
// Fills only as many bytes as the type has. An unsupported type throws here, in the cycle, and
// run() then ends the cycle with that text as the failure.
void read_typed(Framework_Shared_Memory_Manager& framework, Type_Definition type, int id, uint8_t* bytes)
{
    switch (type) {
    case BIT_FSM: {
        const bool value = framework.get_input_ex<bool>(id, false);
        bytes[0] = value ? 1 : 0;
        break;
    }
    case INT8_FSM: read_input<signed char>(framework, id, bytes); break;
    case UINT8_FSM: read_input<unsigned char>(framework, id, bytes); break;
    case INT16_FSM: read_input<short>(framework, id, bytes); break;
    case UINT16_FSM: read_input<unsigned short>(framework, id, bytes); break;
    case INT32_FSM: read_input<int>(framework, id, bytes); break;
    case UINT32_FSM: read_input<unsigned int>(framework, id, bytes); break;
    case FLOAT_FSM: read_input<float>(framework, id, bytes); break;
    case DOUBLE_FSM: read_input<double>(framework, id, bytes); break;
    case INT64_FSM: read_input<long long>(framework, id, bytes); break;
    case UINT64_FSM: read_input<unsigned long long>(framework, id, bytes); break;
    default: throw std::runtime_error("[Drive_Sim] unsupported variable type " + std::to_string(type));
    }
}

// Counterpart of read_typed for values cut out of the TxPDO image. For a BIT_FSM just the lowest
// bit of the first byte counts.
void write_typed(Framework_Shared_Memory_Manager& framework, Type_Definition type, int id, const uint8_t* bytes)
{
    switch (type) {
    case BIT_FSM: framework.set_output_ex<bool>(id, (bytes[0] & 1) != 0); break;
    case INT8_FSM: write_output<signed char>(framework, id, bytes); break;
    case UINT8_FSM: write_output<unsigned char>(framework, id, bytes); break;
    case INT16_FSM: write_output<short>(framework, id, bytes); break;
    case UINT16_FSM: write_output<unsigned short>(framework, id, bytes); break;
    case INT32_FSM: write_output<int>(framework, id, bytes); break;
    case UINT32_FSM: write_output<unsigned int>(framework, id, bytes); break;
    case FLOAT_FSM: write_output<float>(framework, id, bytes); break;
    case DOUBLE_FSM: write_output<double>(framework, id, bytes); break;
    case INT64_FSM: write_output<long long>(framework, id, bytes); break;
    case UINT64_FSM: write_output<unsigned long long>(framework, id, bytes); break;
    default: throw std::runtime_error("[Drive_Sim] unsupported variable type " + std::to_string(type));
    }
}

}  // namespace

Drive_Sim::Drive_Sim(const std::string& descriptor_path, bool develop, const std::vector<Drive_Config>& drives)
{
    init_pthread_mutex_ex(&m_drives_mutex, false, true, true);
    for (const Drive_Config& config : drives) {
        // Held by pointer so that the address of a Drive stays fixed: the handlers made in bind_ex
        // keep a raw pointer to it.
        auto drive = std::make_unique<Drive>(config.options);
        drive->address = config.slave_address;
        // The models start in OP to match m_master_online, which starts true; a master that is
        // offline at the first exchange is then handled as a loss.
        drive->model.set_device_state(sim::STATE_OP);
        m_drives.push_back(std::move(drive));
    }
    load_descriptor_ex(descriptor_path, develop);
}

Drive_Sim::~Drive_Sim()
{
    // The cycle and the responder's handlers lock the mutex, so both must be gone before it is
    // destroyed.
    stop();
    pthread_mutex_destroy(&m_drives_mutex);
}

// Can be called again, as the destructor does after an explicit stop: the thread is then no longer
// joinable and the responder is already empty. The join lasts until the cycle's current refresh
// returns, with data or by time-out, because m_stop is tested between refreshes.
void Drive_Sim::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    m_responder.reset();
}

// Returns the first match, so with a duplicated address the later drive is unreachable through
// here. The search takes no lock itself; callers that touch the model hold m_lock.
Drive_Sim::Drive& Drive_Sim::drive_ex(uint16_t slave_address)
{
    for (auto& drive : m_drives)
        if (drive->address == slave_address)
            return *drive;
    throw std::invalid_argument("[Drive_Sim] no simulated drive at slave address " + std::to_string(slave_address));
}

std::vector<uint16_t> Drive_Sim::slave_addresses() const
{
    // Needs no lock: the list of drives and their addresses do not change after construction.
    std::vector<uint16_t> addresses;
    for (const auto& drive : m_drives)
        addresses.push_back(drive->address);
    return addresses;
}

std::string Drive_Sim::failure() const
{
    std::lock_guard<Robust_Mutex> guard(m_lock);
    return m_failure;
}

void Drive_Sim::load_descriptor_ex(const std::string& path, bool develop)
{
    IO_Descriptor_List outputs, inputs;
    Async_IO_Descriptor_List async_outputs, async_inputs;
    Data_Semaphore_Group_List groups;
    Application_Descriptor_Manager descriptor(path, develop, false, false, &outputs, &inputs, &async_outputs,
                                              &async_inputs, &groups);
    descriptor.load_data_ex();

    for (auto& drive : m_drives) {
        const sim::Object_Dictionary& od = drive->model.dictionary();
        // The TxPDO layout is kept for packing in each cycle, while the RxPDO layout is needed
        // just here, to select rx_used.
        drive->tx_layout = od.pdo_layout(0x1C13);
        const std::vector<sim::Pdo_Entry> rx_layout = od.pdo_layout(0x1C12);
        // Start from the size of the drive's own mapping; the loops below enlarge it when a
        // descriptor variable ends later. With a 6-byte mapping, 48 bits, a 32-bit variable at
        // byte 4 ends at bit 64 and the image becomes 8 bytes. This keeps put_bits and take_bits
        // inside the vectors.
        uint32_t rx_bits = sim::Object_Dictionary::image_bytes(rx_layout) * 8;
        uint32_t tx_bits = sim::Object_Dictionary::image_bytes(drive->tx_layout) * 8;

        auto binding = [](const IO_Descriptor& io) {
            Cyclic_Binding b;
            b.label = io.m_name_virtual_id;
            b.type = io.m_type;
            b.byte_dim = io.m_byte_dim;
            // One running bit number instead of byte and bit: byte 2, bit 3 becomes 19. The id
            // stays -1 until bind_ex.
            b.bit_offset = io.m_byte_offs * 8 + io.m_bit_offs;
            return b;
        };
        // Outputs are named from the master's side: what it sends is what the drive receives,
        // hence from_master and the RxPDO size.
        for (const IO_Descriptor* io : outputs) {
            if (io->m_slave_addr != drive->address)
                continue;
            drive->from_master.push_back(binding(*io));
            const Cyclic_Binding& b = drive->from_master.back();
            rx_bits = std::max(rx_bits, b.bit_offset + bits_of(b.type, b.byte_dim));
        }
        for (const IO_Descriptor* io : inputs) {
            if (io->m_slave_addr != drive->address)
                continue;
            drive->to_master.push_back(binding(*io));
            const Cyclic_Binding& b = drive->to_master.back();
            tx_bits = std::max(tx_bits, b.bit_offset + bits_of(b.type, b.byte_dim));
        }
        // The flag true marks a variable read from the drive's dictionary, false one written into
        // it; bind_ex chooses the handler by it.
        for (const Async_IO_Descriptor* io : async_inputs)
            if (io->m_slave_addr == drive->address)
                drive->async.push_back({io->m_name_virtual_id, true, static_cast<uint16_t>(io->m_index_el),
                                        static_cast<uint8_t>(io->m_sub_index_el),
                                        static_cast<uint32_t>(io->m_dim_data_el)});
        for (const Async_IO_Descriptor* io : async_outputs)
            if (io->m_slave_addr == drive->address)
                drive->async.push_back({io->m_name_virtual_id, false, static_cast<uint16_t>(io->m_index_el),
                                        static_cast<uint8_t>(io->m_sub_index_el),
                                        static_cast<uint32_t>(io->m_dim_data_el)});
        // Asynchronous variables alone are not enough: a drive needs at least one cyclic variable.
        if (drive->from_master.empty() && drive->to_master.empty())
            throw std::runtime_error("[Drive_Sim] the descriptor has no variable of slave " +
                                     std::to_string(drive->address));

        // Only the RxPDO entries that the descriptor covers come from the master:
        // the others keep what SDOs wrote into them.
        for (const sim::Pdo_Entry& entry : rx_layout) {
            for (const Cyclic_Binding& b : drive->from_master) {
                const uint32_t end = b.bit_offset + bits_of(b.type, b.byte_dim);
                // Overlap test on half-open bit ranges: a variable on bits 0 to 15 has end 16 and
                // does not touch an entry starting at bit 16. A partial overlap selects the whole
                // entry, whose uncovered bits then come from the image as zeros. Index 0 marks a
                // gap that names no object. The break keeps an entry from being added twice.
                if (entry.index != 0 && b.bit_offset < entry.bit_offset + entry.bit_size && entry.bit_offset < end) {
                    drive->rx_used.push_back(entry);
                    break;
                }
            }
        }
        // Rounds up to whole bytes, so 17 bits need 3. Bits that no variable covers stay 0 in the
        // receive image.
        drive->rx_image.assign((rx_bits + 7) / 8, 0);
        drive->tx_image.assign((tx_bits + 7) / 8, 0);
    }
}

void Drive_Sim::apply_sdo_behaviour_ex(uint16_t slave_address)
{
    // Without a responder there is nothing to set: either bind_ex has not run, or no drive has
    // asynchronous variables. bind_ex applies the behaviour itself once the handlers exist.
    if (!m_responder)
        return;
    Async_Responder::Behaviour behaviour;
    std::vector<std::string> labels;
    {
        // Values and labels are copied under the lock and the responder is called after its
        // release, because the responder's handlers take the same lock.
        std::lock_guard<Robust_Mutex> guard(m_lock);
        Drive& drive = drive_ex(slave_address);
        behaviour.delay = drive.model.sdo_delay();
        behaviour.never_answer = drive.model.sdo_silent();
        for (const Async_Binding& b : drive.async)
            labels.push_back(b.label);
    }
    for (const std::string& label : labels)
        m_responder->set_behaviour(label, behaviour);
}

// Needs the framework to be attached already. Directions swap here: a slave output is an input of
// this program, and a slave input is something it writes.
void Drive_Sim::bind_ex()
{
    m_master_online_id = m_framework.get_input_id_ex("is_ethercat_master_online");
    for (auto& drive : m_drives) {
        for (Cyclic_Binding& b : drive->from_master)
            b.id = m_framework.get_input_id_ex(b.label);
        for (Cyclic_Binding& b : drive->to_master)
            b.id = m_framework.get_output_rw_id_ex(b.label, false);
    }
    bool any_async = false;
    for (auto& drive : m_drives)
        any_async = any_async || !drive->async.empty();
    if (!any_async)
        return;
    m_responder = std::make_unique<Async_Responder>();
    for (auto& drive : m_drives) {
        Drive* d = drive.get();
        for (const Async_Binding& b : drive->async) {
            if (b.input) {
                // The handler runs later, so it holds its own copy of the binding. The drive
                // pointer stays valid because stop() drops the responder before the drives are
                // destroyed.
                m_responder->set_input_source(b.label, [this, d, b] {
                    std::lock_guard<Robust_Mutex> guard(m_lock);
                    Async_Responder::Read_Result result;
                    result.abort_code = d->model.sdo_read(b.index, b.subindex, result.bytes);
                    return result;
                });
            } else {
                m_responder->set_output_sink(b.label, [this, d, b](const std::vector<uint8_t>& value) {
                    std::lock_guard<Robust_Mutex> guard(m_lock);
                    std::vector<uint8_t> bytes = value;
                    // Cuts or zero-fills to the descriptor's dimension: four bytes for a two-byte
                    // object keep the first two.
                    bytes.resize(b.dimension, 0);  // the expedited transfer's size
                    return d->model.sdo_write(b.index, b.subindex, bytes);
                });
            }
        }
        apply_sdo_behaviour_ex(drive->address);
    }
}

void Drive_Sim::start_ex()
{
    m_framework.init_with_h_compatibility_check_ex("drivesim", 4, 1);
    // Binding comes before the thread starts, as the cycle uses the ids without checking them.
    bind_ex();
    m_thread = std::thread([this] { run(); });
}

void Drive_Sim::run()
{
    // Above the client threads of the programs it plays the drives for
    // (axmand's cyclic thread runs at 49), below busmaster's cyclic and SDO
    // threads: a simulator kept waiting by those clients misses control
    // words that last a few cycles, a reset's falling edge among them. Best
    // effort: a slower simulator still works.
    sched_param param{};
    param.sched_priority = 80;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    try {
        // Nanoseconds to seconds: 2,000,000 ns gives 0.002. Read once, so each step advances the
        // model by this nominal time, and a refresh that times out advances it by nothing.
        const double dt = m_framework.get_master_cycle_time_ns_ex() / 1e9;
        while (!m_stop) {
            uint32_t tick = 0;
            if (m_framework.refresh_data_ex(&tick) < 0)
                continue;  // time-out: nothing new from the master side
            // The flag of this exchange, not of the one before: the outputs
            // it brought may already be the clients' answer to the loss.
            follow_master(m_framework.get_input_ex<unsigned char>(m_master_online_id, false) != 0);
            cycle_ex(dt);
        }
    } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the process. The cycle does
        // not resume after this; the responder goes on serving SDOs until stop().
        log_err(std::string("[drivesim] cycle stopped :: ") + e.what());
        // The guard in cycle_ex has been released by unwinding, so the lock can be taken here.
        std::lock_guard<Robust_Mutex> guard(m_lock);
        m_failure = e.what();
    }
}

// A master that goes offline leaves every drive without process data: each
// reacts as a drive that leaves OP while enabled (its 0x6007) and its inputs
// stay in the image as they were until the master is back.
void Drive_Sim::follow_master(bool online)
{
    // Acts on changes only; otherwise each offline tick would start the reaction again. Coming
    // back needs no more than the flag, since cycle_ex then resumes the exchange.
    if (online == m_master_online)
        return;
    m_master_online = online;
    log_inf(online ? "[drivesim] master online" : "[drivesim] master offline :: the drives lost their master");
    if (online)
        return;
    std::lock_guard<Robust_Mutex> guard(m_lock);
    for (auto& drive : m_drives) {
        sim::Object_Dictionary& dictionary = drive->model.dictionary();
        // Read before the model is told of SAFE_OP, so a drive that was put in another state gets
        // that one back.
        const sim::Device_State state = dictionary.state();
        drive->model.set_device_state(sim::STATE_SAFE_OP);
        dictionary.set_state(state);  // only the reaction: the SDO service stays as it was
    }
}

void Drive_Sim::cycle_ex(double dt)
{
    // Held for the whole pass, so SDO handlers and with_drive see a drive between steps, not in
    // the middle of one.
    std::lock_guard<Robust_Mutex> guard(m_lock);
    for (auto& drive : m_drives) {
        if (m_master_online)
            read_from_master_ex(*drive);
        // Between read and write, so a control word is answered by the status of the same tick. It
        // also runs offline, because a reaction such as a quick-stop ramp needs steps to reach its
        // end.
        drive->model.step(dt);
        if (m_master_online)
            write_to_master_ex(*drive);
        report(*drive);
    }
}

void Drive_Sim::read_from_master_ex(Drive& drive)
{
    // Room for the widest type that read_typed accepts, 64 bits.
    uint8_t bytes[8];
    for (const Cyclic_Binding& b : drive.from_master) {
        read_typed(m_framework, b.type, b.id, bytes);
        put_bits(drive.rx_image, b.bit_offset, bytes, bits_of(b.type, b.byte_dim));
    }
    // Passing rx_used rather than the full layout is what leaves the remaining objects to SDO
    // writes.
    drive.model.dictionary().unpack_pdo(drive.rx_used, drive.rx_image.data(), drive.rx_image.size());
}

void Drive_Sim::write_to_master_ex(Drive& drive)
{
    // The complete TxPDO is packed first, then each variable is cut out at its own offset, so
    // variables need not match the borders of the mapped entries.
    drive.model.dictionary().pack_pdo(drive.tx_layout, drive.tx_image.data(), drive.tx_image.size());
    uint8_t bytes[8];
    for (const Cyclic_Binding& b : drive.to_master) {
        take_bits(drive.tx_image, b.bit_offset, bytes, bits_of(b.type, b.byte_dim));
        write_typed(m_framework, b.type, b.id, bytes);
    }
}

// Called with m_lock held, after the step. The first call logs both lines whatever the values,
// through the reported flag. The status word is printed with a state change only, so a change of,
// say, its target-reached bit alone leaves no line.
void Drive_Sim::report(Drive& drive)
{
    const uint16_t cw = drive.model.control_word();
    if (!drive.reported || cw != drive.last_cw)
        log_inf("[drivesim] slave " + std::to_string(drive.address) + " cw " + hex4(cw));
    const sim::Power_State state = drive.model.power_state();
    if (!drive.reported || state != drive.last_state)
        log_inf("[drivesim] slave " + std::to_string(drive.address) + " state " + sim::power_state_name(state) +
                " sw " + hex4(drive.model.status_word()));
    drive.last_cw = cw;
    drive.last_state = state;
    drive.reported = true;
}
