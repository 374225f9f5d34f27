// Loads a generated application descriptor of 10,000 entries through
// Application_Descriptor_Manager and prints the time beside the time libxml++
// alone takes to parse the same file, the two timed in turns.

#include <libxml++/libxml++.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "load_bench.h"
#include "xelo_app_desc_manager.h"

namespace {

// The counts add up as 3500 + 3000 + 2500 + 400 + 400 + 200 = 10,000. Changing one alone stops the
// build at the assertion, so another has to make up the difference.
constexpr int SLAVE_INPUTS = 3500;
constexpr int SLAVE_OUTPUTS = 3000;
constexpr int VIRTUALS = 2500;  // reserved ones included
constexpr int ASYNC_INPUTS = 400;
constexpr int ASYNC_OUTPUTS = 400;
constexpr int GROUPS = 200;  // three members each
constexpr int ENTRIES = SLAVE_INPUTS + SLAVE_OUTPUTS + VIRTUALS + ASYNC_INPUTS + ASYNC_OUTPUTS + GROUPS;
static_assert(ENTRIES == 10000, "the benchmark loads 10,000 entries");
constexpr int RUNS = 21;

// write_virtuals picks from these with i % 10, so the number of types and that divisor must change
// together.
const char* const TYPES[] = {"bit", "int8", "uint8", "int16", "uint16", "int32", "uint32", "float", "double", "int64"};

// The entry word serves both as the element's name and as the prefix of name_virtual, giving names
// such as input_45. The aliases in write_virtuals rely on that form.
void write_slave_section(std::ostream& out, const char* section, const char* entry, int count)
{
    out << "  <" << section << ">\n";
    for (int i = 0; i < count; ++i) {
        // Twenty entries share a slave, each two bytes wide at its own offset from 0 to 38. Entry
        // 45 lands on slave 1003 at byte offset 10.
        const int slave = 1001 + i / 20;
        out << "    <" << entry << " name_physic=\"Slave" << slave << ".Obj" << i << "\" name_virtual=\"" << entry
            << "_" << i << "\" slave_address=\"" << slave << "\" byte_offset=\"" << (i % 20) * 2
            << "\" bit_offset=\"0\" byte_dimension=\"2\" type=\"uint16\" group_id=\"-1\" is_ro=\"0\""
            << " is_negated=\"0\" default_value=\"" << i % 100 << "\"/>\n";
    }
    out << "  </" << section << ">\n";
}

// Writes the fixed entries first, then plain variables of mixed types, then aliases; together they
// make up VIRTUALS.
void write_virtuals(std::ostream& out)
{
    out << "  <virtual_ios>\n"
        << "    <virtual_io name_virtual=\"is_ethercat_master_online\" type=\"uint8\" group_id=\"-1\" is_ro=\"1\""
           " is_negated=\"0\" default_value=\"0\"/>\n"
        << "    <virtual_io name_virtual=\"last_ethercat_master_error_type\" type=\"int16\" group_id=\"-1\""
           " is_ro=\"1\" is_negated=\"0\"/>\n"
        << "    <virtual_io name_virtual=\"last_ethercat_master_error_code\" type=\"int16\" group_id=\"-1\""
           " is_ro=\"1\" is_negated=\"0\"/>\n"
        << "    <virtual_io name_virtual=\"last_ethercat_master_error_msg\" type=\"uint8_array[0..n]\""
           " byte_dimension=\"100\" group_id=\"-1\" is_ro=\"1\" is_negated=\"0\"/>\n"
        << "    <virtual_io name_virtual=\"enable_refresh_logging\" type=\"uint8\" group_id=\"-1\" is_ro=\"0\""
           " is_negated=\"0\" default_value=\"0\"/>\n"
        << "    <virtual_io name_virtual=\"enable_sem_data_logging\" type=\"uint8\" group_id=\"-1\" is_ro=\"0\""
           " is_negated=\"0\" default_value=\"0\"/>\n";
    // Must equal the number of entries written out by hand above, or the file no longer holds the
    // number of entries that is printed.
    constexpr int RESERVED = 6;
    constexpr int ALIASES = 100;
    // Runs 2500 - 6 - 100 = 2394 times. Entry 7, for example, is a float, read-only, with default
    // 1; the comparison prints as 0 or 1.
    for (int i = 0; i < VIRTUALS - RESERVED - ALIASES; ++i)
        out << "    <virtual_io name_virtual=\"virtual_" << i << "\" type=\"" << TYPES[i % 10]
            << "\" group_id=\"-1\" is_ro=\"" << (i % 7 == 0) << "\" is_negated=\"0\" default_value=\"" << i % 2
            << "\"/>\n";
    // Each alias names an entry of the inputs section, input_0 to input_99, so SLAVE_INPUTS must
    // not fall below ALIASES.
    for (int i = 0; i < ALIASES; ++i)
        out << "    <virtual_io name_virtual=\"alias_" << i << "\" alias_of=\"input_" << i << "\"/>\n";
    out << "  </virtual_ios>\n";
}

// The index is the text 60 followed by 10 to 89, which keeps it at four digits. Entry 85 gets
// slave 1036, index 6015 and dimension 2. Slave and index repeat as a pair only after 400 entries,
// the count used for each section, so no pair occurs twice within one.
void write_async_section(std::ostream& out, const char* section, const char* entry, int count)
{
    out << "  <" << section << ">\n";
    for (int i = 0; i < count; ++i)
        out << "    <" << entry << " name_physic=\"Obj" << i << "\" name_virtual=\"" << entry << "_" << i
            << "\" slave_address=\"" << 1001 + i % 50 << "\" index_hex=\"60" << 10 + i % 80
            << "\" subindex=\"0\" data_dimension=\"" << 1 + i % 4 << "\" type=\"uint32\"/>\n";
    out << "  </" << section << ">\n";
}

// Odd groups get a ring_buffer of 8 and even ones 0, so both settings are loaded. A group counts
// as one entry in ENTRIES, whatever its members.
void write_groups(std::ostream& out)
{
    out << "  <sem_data_group>\n";
    for (int i = 0; i < GROUPS; ++i)
        out << "    <sem sem_name=\"group_" << i << "\" ring_buffer=\"" << (i % 2 ? 8 : 0)
            << "\" flag_only_not_rt=\"0\">\n"
            << "      <sem_data data_name=\"framework_abs_tick\" type=\"uint32\"/>\n"
            << "      <sem_data data_name=\"payload\" type=\"uint8_array[0..n]\" byte_dimension=\"16\"/>\n"
            << "      <sem_data data_name=\"value\" type=\"double\"/>\n"
            << "    </sem>\n";
    out << "  </sem_data_group>\n";
}

// The directory must exist already. The path of the new file is returned, and the caller removes
// it.
std::string write_descriptor(const std::string& dir)
{
    const std::string path = dir + "/bench_descriptor.xml";
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application_descriptor>\n"
        << "  <master_cycle_time>1000000</master_cycle_time>\n  <watchdog_to_master>10</watchdog_to_master>\n"
        << "  <async_data_timeout_ms>500</async_data_timeout_ms>\n"
        << "  <linux_application_number>4</linux_application_number>\n"
        << "  <input_output_files_location target_path=\"" << dir << "/\" local_path=\"./\"/>\n"
        << "  <ethercat_file>eni.xml</ethercat_file>\n";
    write_slave_section(out, "outputs", "output", SLAVE_OUTPUTS);
    write_slave_section(out, "inputs", "input", SLAVE_INPUTS);
    write_virtuals(out);
    write_async_section(out, "async_outputs", "async_output", ASYNC_OUTPUTS);
    write_async_section(out, "async_inputs", "async_input", ASYNC_INPUTS);
    write_groups(out);
    out << "</application_descriptor>\n";
    // A failed open or an earlier failed write stays recorded in the stream, so it is tested once
    // here rather than after each section.
    if (!out)
        throw std::runtime_error("cannot write " + path);
    // The stream is flushed and closed as the function returns, before the first load opens the
    // file.
    return path;
}

// Lists and manager are new in each call, so no run finds entries left by the one before. The
// lists are declared first and therefore outlive the manager that holds their addresses. Building
// and freeing them is part of the call.
void load(const std::string& path)
{
    IO_Descriptor_List outputs;
    IO_Descriptor_List inputs;
    Async_IO_Descriptor_List async_outputs;
    Async_IO_Descriptor_List async_inputs;
    Data_Semaphore_Group_List groups;
    Application_Descriptor_Manager manager(path, false, false, false, &outputs, &inputs, &async_outputs, &async_inputs,
                                           &groups);
    manager.load_data_ex();
}

// The baseline: the document is built and, when the parser goes out of scope, freed again within
// the call, with nothing read out of it.
void parse(const std::string& path)
{
    xmlpp::DomParser parser;
    parser.parse_file(path);
}

}  // namespace

int main()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array. dir points
    // into it.
    char dir_template[] = "/tmp/descriptor_bench_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    try {
        const std::string path = write_descriptor(dir);
        // Both callables read the same file, so the two times differ by what the manager does
        // beyond parsing.
        const bench::Load_And_Parse figures =
            bench::load_and_parse_in_turns([&] { load(path); }, [&] { parse(path); }, RUNS);
        // The file goes first, because rmdir removes only an empty directory.
        std::remove(path.c_str());
        rmdir(dir);
        std::printf("\ndescriptor of %d entries, %d runs\n", ENTRIES, RUNS);
        bench::print_load_and_parse("load_data_ex", figures, "target: at most 7");
    } catch (const std::exception& e) {
        // Errors thrown while writing, loading or parsing end up here and give exit status 1, with
        // no figures printed.
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
