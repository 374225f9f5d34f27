// Writing the slaves' EEPROM: one word, the checksum of the configuration
// area, and a new station alias with its checksum.
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "ecm_log.h"
#include "ethercatbase.h"
#include "frame_resends.h"
#include "sii_checksum.h"
#include "xelo_ethercat_master_class.h"

namespace {
// Changes words in a slave's EEPROM over the bus and keeps the master's own slave objects in step.
// An alias change writes the alias word first, then refreshes the held configuration words,
// computes the CRC over them and writes it; m_slave takes the new alias only after both writes
// have succeeded. Each EEPROM write goes through ec_writeeeprom_ex, which reports failure only by
// throwing, so the retry loops above it are built on catch blocks.
constexpr int DATAGRAM_TIMEOUT_US = 1000;
constexpr char THROUGH_GATE = 0;

constexpr uint16_t REG_EEPCTL = 0x0502;
constexpr uint16_t REG_EEPDAT = 0x0508;
constexpr uint16_t EEPROM_ERROR_MASK = 0x7800;
// One of the bits in EEPROM_ERROR_MASK. It is tested alone after a write, where it asks for
// another pass.
constexpr uint16_t EEPROM_NACK = 0x2000;
constexpr uint16_t EEPROM_COMMAND_WRITE = 0x0201;  // write, with the write-enable bit

constexpr uint16_t SII_WORD_ALIAS = 0x0004;
constexpr uint16_t SII_WORD_CHECKSUM = 0x0007;
constexpr uint16_t SII_WORD_SERIAL = 0x000E;

constexpr long ALIAS_WRITE_TIMEOUT_US = 100000;
constexpr long CHECKSUM_WRITE_TIMEOUT_US = 20000;
constexpr int ALIAS_ATTEMPTS = 5;

// Sleeps the full time even when signals arrive: clock_nanosleep stores the unslept remainder in
// rest, and the loop goes on with that. It returns the error number directly instead of setting
// errno. 100000 us becomes 0 s and 100000000 ns.
void sleep_us(long us)
{
    timespec rest{us / 1000000, (us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) == EINTR) {
    }
}

}  // namespace

uint8_t ec_sii_crc8(const uint8_t* data, std::size_t length)
{
    // Augmented form: starting from 0x48, the data bits and then eight zero
    // bits are shifted through the register; the same as starting from 0xFF
    // in the direct form.
    uint8_t crc = 0x48;
    const auto shift_in = [&crc](unsigned bit) {
        // The top bit must be saved before the shift drops it, as it decides whether the
        // polynomial 0x07 is applied.
        const bool out = (crc & 0x80) != 0;
        crc = static_cast<uint8_t>((crc << 1) | bit);
        if (out)
            crc ^= 0x07;
    };
    for (std::size_t i = 0; i < length; ++i)
        for (int bit = 7; bit >= 0; --bit)
            shift_in((data[i] >> bit) & 1u);
    // These eight zero bits push the last data byte through the register. With length 0 they alone
    // turn 0x48 into 0xFF, by way of 0x90, 0x27, 0x4E, 0x9C, 0x3F, 0x7E and 0xFC.
    for (int bit = 0; bit < 8; ++bit)
        shift_in(0);
    return crc;
}

// Writes one word at EEPROM word address eeproma and returns only when the slave has finished
// without a NACK. slave is a configured station address, so is_config_addr must be true.
// timeout_wait_us limits each wait for the busy state, not the whole call.
void ECM_Master::ec_writeeeprom_ex(int slave, uint16_t eeproma, uint16_t data, bool is_config_addr,
                                   long timeout_wait_us)
{
    if (!is_config_addr)
        throw std::runtime_error("ec_writeeeprom_ex Incr Add TODO");
    const uint16_t station = static_cast<uint16_t>(slave);
    assign_slave_eeprom_to_ecat_ex(slave, true);
    uint16_t estat = 0;
    if (eeprom_waitnotbusy_ex(slave, &estat, true, timeout_wait_us) == 0)
        throw std::runtime_error("ec_writeeeprom_ex EEPROM BUSY");
    // Errors left from an earlier command are cleared and the call still throws; the caller's next
    // attempt then starts from the cleared register. The result of the clearing write is ignored
    // because the call fails either way.
    if (estat & EEPROM_ERROR_MASK) {
        uint8_t clear[2] = {0, 0};
        (void)ec_FPWR(station, REG_EEPCTL, 2, clear, DATAGRAM_TIMEOUT_US, THROUGH_GATE);
        throw std::runtime_error("ec_writeeeprom_ex error bits are set -> clear error bits and retry");
    }
    // A NACK repeats both the data and the command, at most three times. A busy timeout or an
    // unanswered datagram throws at once.
    for (int pass = 0; pass < 3; ++pass) {
        // A write that got no answer at all fails like one that found no slave.
        const int written = with_attempts([&] {
            // Low byte first: 0x1234 goes out as 34 12. The data register must be filled before
            // the command below, which starts the write.
            uint8_t word[2] = {static_cast<uint8_t>(data & 0xFF), static_cast<uint8_t>(data >> 8)};
            return ec_FPWR(station, REG_EEPDAT, 2, word, DATAGRAM_TIMEOUT_US, THROUGH_GATE);
        });
        if (written <= 0)
            throw std::runtime_error("ec_writeeeprom_ex error: ec_FPWR ( ECT_REG_EEPDAT, data )");
        const int commanded = with_attempts([&] {
            // Command word, then the word address as 32 bits with a zero upper half. For the alias
            // word the six bytes are 01 02 04 00 00 00.
            uint8_t command[6] = {static_cast<uint8_t>(EEPROM_COMMAND_WRITE & 0xFF),
                                  static_cast<uint8_t>(EEPROM_COMMAND_WRITE >> 8),
                                  static_cast<uint8_t>(eeproma & 0xFF),
                                  static_cast<uint8_t>(eeproma >> 8),
                                  0,
                                  0};
            return ec_FPWR(station, REG_EEPCTL, 6, command, DATAGRAM_TIMEOUT_US, THROUGH_GATE);
        });
        if (commanded <= 0)
            throw std::runtime_error("ec_writeeeprom_ex error: ec_FPWR ( ECT_REG_EEPCTL, ed )");
        sleep_us(400);
        if (eeprom_waitnotbusy_ex(slave, &estat, true, timeout_wait_us) == 0)
            throw std::runtime_error("ec_writeeeprom_ex EEPROM BUSY after");
        if ((estat & EEPROM_NACK) == 0)
            return;
        sleep_us(1000);
    }
    // The word was never taken: reporting success would leave the caller
    // believing a value that the EEPROM does not hold.
    throw std::runtime_error("ec_writeeeprom_ex error: write not acknowledged");
}

// Computes the CRC from the words held in the slave object, not from a fresh read here, so those
// words must be up to date before the call. Throws if no slave has this configured address.
void ECM_Master::ec_eeprom_write_checksum_ex(int slave)
{
    const ECM_Slave* last = nullptr;
    for (const ECM_Slave& s : m_slave)
        if (s.get_config_address() == slave)
            last = &s;
    if (last == nullptr)
        throw std::runtime_error("ECM_Master::ec_eeprom_write_checksum_ex -> slave not found:" + std::to_string(slave));
    uint16_t words[7] = {};
    last->get_first_seven_eeprom_word(words);
    uint8_t bytes[14];
    // The CRC runs over bytes in EEPROM order, low byte first. An alias of 0x1234 in word 4 gives
    // bytes[8] = 0x34 and bytes[9] = 0x12.
    for (int w = 0; w < 7; ++w) {
        bytes[2 * w] = static_cast<uint8_t>(words[w] & 0xFF);
        bytes[2 * w + 1] = static_cast<uint8_t>(words[w] >> 8);
    }
    // The 8-bit CRC is widened to a word, so the high byte of the checksum word is written as
    // zero.
    ec_writeeeprom_ex(slave, SII_WORD_CHECKSUM, ec_sii_crc8(bytes, sizeof(bytes)), true, CHECKSUM_WRITE_TIMEOUT_US);
}

void ECM_Master::write_slave_alias_into_eeprom_ex(int slave, uint16_t data)
{
    // Taken before the first write, since it is the value to fall back on.
    const uint16_t old_alias = get_slave_configured_alias(slave);
    // Tries once to put the old alias back. A failure of that write is only logged, so the caller
    // gets the given text in both cases. It always throws, which is what ends the retry loops on
    // their last attempt.
    const auto restore_and_fail = [&](const char* text) {
        try {
            ec_writeeeprom_ex(slave, SII_WORD_ALIAS, old_alias, true, ALIAS_WRITE_TIMEOUT_US);
        } catch (const std::exception& e) {
            ecm_log_war(std::string("ECM_Master:: ") + e.what());
        }
        throw std::runtime_error(text);
    };

    for (int attempt = 1;; ++attempt) {
        try {
            ec_writeeeprom_ex(slave, SII_WORD_ALIAS, data, true, ALIAS_WRITE_TIMEOUT_US);
            break;
        } catch (const std::exception& e) {
            ecm_log_war(std::string("ECM_Master:: ") + e.what());
            ecm_log_war("ECM_Master::write_slave_alias_into_eeprom_ex retry on slave:" + std::to_string(slave));
            if (attempt == ALIAS_ATTEMPTS)
                restore_and_fail("ec_writeeeprom_ex EEPROM_CONFIG_ALIAS error -> set old alias");
            sleep_us(100000);
        }
    }
    for (int attempt = 1;; ++attempt) {
        try {
            const uint16_t station = static_cast<uint16_t>(slave);
            // Must come before the checksum call, which reads these words from the slave object.
            // Both sit in one try block, so a failure in either repeats the pair.
            set_slave_fisrt_seven_eeprom_words(station, station, true, true);
            ec_eeprom_write_checksum_ex(slave);
            break;
        } catch (const std::exception& e) {
            ecm_log_war(std::string("ECM_Master:: ") + e.what());
            ecm_log_war("ECM_Master::ec_eeprom_write_checksum_ex retry on slave:" + std::to_string(slave));
            if (attempt == ALIAS_ATTEMPTS)
                restore_and_fail("ec_eeprom_write_checksum_ex error -> set old alias");
            sleep_us(100000);
        }
    }
    save_slave_config_alias_change(slave, data);
}

void ECM_Master::save_slave_config_alias_change(int conf_addr, int conf_alias)
{
    // Only the low 16 bits are kept: 65537 is stored as 1.
    for (ECM_Slave& s : m_slave)
        if (s.get_config_address() == conf_addr)
            s.set_config_alias(static_cast<uint16_t>(conf_alias & 0xFFFF));
}

// The number passed in is ignored; the stored value is read back from the EEPROM, so the object
// shows what the slave really holds.
void ECM_Master::save_slave_serial_number_change(int conf_addr, int /*ser_num*/)
{
    for (ECM_Slave& s : m_slave)
        if (s.get_config_address() == conf_addr)
            s.set_serial_number(read_slave_data_from_eeprom_ex(conf_addr, SII_WORD_SERIAL, true));
}
