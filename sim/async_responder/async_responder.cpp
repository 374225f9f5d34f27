/*
 * Answers requests that clients raise in shared memory, on a thread of its own that starts with
 * the object. Each pass of serve_once takes raised flags into pending entries, works out the
 * answers that are due, and publishes them into the segments. The setters and counters used by
 * other threads share m_lock with that pass. The process-shared mutex is taken inside m_lock and
 * only around the access to the segments, so the lock order is m_lock first. A pending entry, an
 * answer and a counter all belong to a variable through its index in the segment.
 */
#include "async_responder.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "framework_shm_segment.h"
#include "robust_mutex.h"
#include "xelo_thread_mtx_wrapper.h"

namespace {
// The monotonic clock does not jump when the wall time is set, so stamps from successive readings
// do not run backwards.
Shared_Timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return to_shared_timespec(now);
}

std::string label_of(const char (&name_id)[FRAMEWORK_NAME_ID_SIZE])
{
    // A name that fills the whole field has no terminating zero; strnlen stops at the field's end
    // in that case.
    return std::string(name_id, strnlen(name_id, FRAMEWORK_NAME_ID_SIZE));
}

// The answer's stamp must be strictly later than the one a client remembered.
Shared_Timespec later_stamp(Shared_Timespec previous)
{
    Shared_Timespec now = monotonic_now();
    // If the clock has not moved past the old stamp, the old one is raised by 1 ns, with a carry:
    // 5 s 999999999 ns becomes 6 s 0 ns.
    if (now.tv_sec < previous.tv_sec || (now.tv_sec == previous.tv_sec && now.tv_nsec <= previous.tv_nsec)) {
        now = previous;
        if (++now.tv_nsec >= 1000000000) {
            now.tv_nsec = 0;
            ++now.tv_sec;
        }
    }
    return now;
}
}  // namespace

Async_Responder::Async_Responder()
{
    // The destructor does not run when a constructor throws, so segments opened before the failure
    // have to be closed here.
    try {
        open_segments();
    } catch (...) {
        close_segments();
        throw;
    }
    // These vectors get their final size before the thread starts, and are afterwards indexed by
    // variable without a bounds check.
    m_pending_inputs.resize(m_inputs);
    m_pending_outputs.resize(m_outputs);
    m_last_written.resize(m_outputs);
    m_reads_served.assign(m_inputs, 0);
    m_writes_served.assign(m_outputs, 0);
    // Started last, because run uses the segments and vectors at once.
    m_thread = std::thread([this] { run(); });
}

Async_Responder::~Async_Responder()
{
    // The thread must be joined before the segments are closed, since a pass may still be reading
    // or writing them.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    close_segments();
}

void Async_Responder::open_segments()
{
    open_and_connect_memory_ex(&m_info_shm, &m_info, framework_names::INFO, 1);
    // The info segment comes first because its counts give the sizes of the others.
    m_inputs = m_info->async_inputs_num;
    m_outputs = m_info->async_outputs_num;
    if (m_inputs == 0 && m_outputs == 0)
        throw std::runtime_error("[Async_Responder] the framework has no asynchronous variables");
    open_and_connect_memory_ex(&m_mutex_shm, &m_mutex, framework_names::ASYNC_MUTEX, 1);
    // With a count of zero the segments of that direction stay unopened and their pointers null;
    // loops bounded by the count then never touch them.
    if (m_inputs != 0) {
        open_and_connect_memory_ex(&m_in_from_shm, &m_in_from, framework_names::ASYNC_INPUT_FROM_FRAMEWORK,
                                   static_cast<int>(m_inputs));
        open_and_connect_memory_ex(&m_in_to_shm, &m_in_to, framework_names::ASYNC_INPUT_TO_FRAMEWORK,
                                   static_cast<int>(m_inputs));
    }
    if (m_outputs != 0) {
        open_and_connect_memory_ex(&m_out_from_shm, &m_out_from, framework_names::ASYNC_OUTPUT_FROM_FRAMEWORK,
                                   static_cast<int>(m_outputs));
        open_and_connect_memory_ex(&m_out_to_shm, &m_out_to, framework_names::ASYNC_OUTPUT_TO_FRAMEWORK,
                                   static_cast<int>(m_outputs));
    }
}

// Closes whatever is open (a descriptor of -1 is skipped).
void Async_Responder::close_segments()
{
    close_memory(&m_out_to_shm, m_out_to, m_outputs * sizeof(Shared_Async_Output_Data_To_Framework));
    close_memory(&m_out_from_shm, m_out_from, m_outputs * sizeof(Shared_Async_Output_Data_From_Framework));
    close_memory(&m_in_to_shm, m_in_to, m_inputs * sizeof(Shared_Async_Input_Data_To_Framework));
    close_memory(&m_in_from_shm, m_in_from, m_inputs * sizeof(Shared_Async_Input_Data_From_Framework));
    close_memory(&m_mutex_shm, m_mutex, sizeof(pthread_mutex_t));
    close_memory(&m_info_shm, m_info, sizeof(Shared_Info_Struct));
}

std::string Async_Responder::failure() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_failure;
}

void Async_Responder::set_default_behaviour(const Behaviour& behaviour)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_default = behaviour;
}

void Async_Responder::set_behaviour(const std::string& label, const Behaviour& behaviour)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Affects requests taken from now on. One already pending keeps the copy it was taken with.
    m_behaviours[label] = behaviour;
}

void Async_Responder::set_input_value(const std::string& label, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() > FRAMEWORK_ASYNC_VALUE_SIZE)
        throw std::invalid_argument("[Async_Responder][set_input_value] at most 8 bytes");
    std::lock_guard<std::mutex> guard(m_lock);
    m_values[label] = bytes;
}

void Async_Responder::set_input_source(const std::string& label, Input_Source source)
{
    // Throws for an unknown label before anything is stored. set_behaviour and set_input_value do
    // no such check and accept a label that matches nothing.
    index_of(true, label);
    std::lock_guard<std::mutex> guard(m_lock);
    m_sources[label] = std::move(source);
}

void Async_Responder::set_output_sink(const std::string& label, Output_Sink sink)
{
    index_of(false, label);
    std::lock_guard<std::mutex> guard(m_lock);
    m_sinks[label] = std::move(sink);
}

std::vector<std::string> Async_Responder::input_labels() const
{
    std::vector<std::string> labels;
    for (uint32_t i = 0; i < m_inputs; ++i)
        labels.push_back(label_of(m_in_from[i].name_id));
    return labels;
}

std::vector<std::string> Async_Responder::output_labels() const
{
    std::vector<std::string> labels;
    for (uint32_t i = 0; i < m_outputs; ++i)
        labels.push_back(label_of(m_out_from[i].name_id));
    return labels;
}

// Compares the names in segment order and returns the first match, so the result also indexes the
// pending entries and counters.
int Async_Responder::index_of(bool input, const std::string& label) const
{
    const uint32_t count = input ? m_inputs : m_outputs;
    for (uint32_t i = 0; i < count; ++i) {
        if (label == (input ? label_of(m_in_from[i].name_id) : label_of(m_out_from[i].name_id)))
            return static_cast<int>(i);
    }
    throw std::invalid_argument("[Async_Responder] no asynchronous " + std::string(input ? "input " : "output ") +
                                label);
}

std::vector<uint8_t> Async_Responder::last_written(const std::string& label) const
{
    const int i = index_of(false, label);
    std::lock_guard<std::mutex> guard(m_lock);
    // Returned as a copy made under the lock; empty until a write has been accepted.
    return m_last_written[i];
}

int Async_Responder::reads_served(const std::string& label) const
{
    const int i = index_of(true, label);
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reads_served[i];
}

int Async_Responder::writes_served(const std::string& label) const
{
    const int i = index_of(false, label);
    std::lock_guard<std::mutex> guard(m_lock);
    return m_writes_served[i];
}

// Takes no lock itself: the caller must hold m_lock, which is not recursive.
Async_Responder::Behaviour Async_Responder::behaviour_of(const std::string& label) const
{
    const auto found = m_behaviours.find(label);
    return found == m_behaviours.end() ? m_default : found->second;
}

// A failure ends the service; it is kept for failure().
void Async_Responder::run()
{
    // Pause of 200000 ns, or 0.2 ms, between passes; it bounds how finely a delay can be kept.
    const timespec period{0, 200000};
    try {
        while (!m_stop) {
            serve_once();
            clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
        }
    } catch (const std::exception& e) {
        // The guard inside serve_once has been released by the unwinding, so taking m_lock again
        // here cannot deadlock.
        std::lock_guard<std::mutex> guard(m_lock);
        m_failure = e.what();
    }
}

// The device answers outside the framework's asynchronous mutex: a source or
// sink that waits (on a simulator's own lock) holds back no client, whose
// every access to the asynchronous segments takes that mutex.
void Async_Responder::serve_once()
{
    // One reading serves the whole pass, so a request with zero delay is due at exactly this time
    // and is answered in the pass that takes it.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(m_lock);
    Robust_Mutex shared_mutex(m_mutex, "m_shm_async_data.mutex_ptr", "Async_Responder");
    {
        std::lock_guard<Robust_Mutex> shared(shared_mutex);
        take_requests(now);
    }
    const std::vector<Answer> answers = answer_due(now);
    // With nothing due, the shared mutex is not taken a second time.
    if (answers.empty())
        return;
    std::lock_guard<Robust_Mutex> shared(shared_mutex);
    publish(answers);
}

void Async_Responder::take_requests(std::chrono::steady_clock::time_point now)
{
    for (uint32_t i = 0; i < m_inputs; ++i) {
        if (m_in_to[i].to_update == 0)
            continue;
        // Cleared on taking, not on answering. A request raised again while the first still waits
        // replaces it in the next pass, restarts the delay, and the two get one answer.
        m_in_to[i].to_update = 0;
        const Behaviour b = behaviour_of(label_of(m_in_from[i].name_id));
        // With never_answer the entry is stored inactive, which also drops an older request still
        // waiting for this input.
        m_pending_inputs[i] = Pending{!b.never_answer, now + b.delay, b, {}};
    }
    for (uint32_t i = 0; i < m_outputs; ++i) {
        if (m_out_to[i].to_update == 0)
            continue;
        m_out_to[i].to_update = 0;
        const Behaviour b = behaviour_of(label_of(m_out_from[i].name_id));
        // The whole value field is copied while the mutex is held, because a client may change it
        // before the answer is due.
        m_pending_outputs[i] =
            Pending{!b.never_answer, now + b.delay, b,
                    std::vector<uint8_t>(m_out_to[i].new_value, m_out_to[i].new_value + FRAMEWORK_ASYNC_VALUE_SIZE)};
    }
}

std::vector<Async_Responder::Answer> Async_Responder::answer_due(std::chrono::steady_clock::time_point now)
{
    std::vector<Answer> answers;
    for (uint32_t i = 0; i < m_inputs; ++i) {
        Pending& p = m_pending_inputs[i];
        if (!p.active || p.due > now)
            continue;
        // Cleared before the answer is worked out, so one request leads to one answer.
        p.active = false;
        answers.push_back(read_answer(i, p.behaviour));
    }
    for (uint32_t i = 0; i < m_outputs; ++i) {
        Pending& p = m_pending_outputs[i];
        if (!p.active || p.due > now)
            continue;
        p.active = false;
        answers.push_back(write_answer(i, p.behaviour, p.written));
    }
    return answers;
}

Async_Responder::Answer Async_Responder::read_answer(uint32_t i, const Behaviour& b)
{
    // A configured failure comes first: neither the source nor the stored value is consulted.
    Answer answer{true, i, b.fail, b.fail ? b.error_code : 0, {}};
    if (answer.failed)
        return answer;
    const std::string label = label_of(m_in_from[i].name_id);
    const auto source = m_sources.find(label);
    if (source != m_sources.end()) {
        Read_Result result = source->second();
        answer.failed = result.abort_code != 0;
        answer.abort_code = result.abort_code;
        answer.bytes = std::move(result.bytes);
    } else {
        // Without a source or a stored value the bytes stay empty, and publish then writes a value
        // of zeros.
        const auto value = m_values.find(label);
        if (value != m_values.end())
            answer.bytes = value->second;
    }
    return answer;
}

Async_Responder::Answer Async_Responder::write_answer(uint32_t i, const Behaviour& b,
                                                      const std::vector<uint8_t>& written)
{
    Answer answer{false, i, b.fail, b.fail ? b.error_code : 0, written};
    if (answer.failed)
        return answer;
    const auto sink = m_sinks.find(label_of(m_out_from[i].name_id));
    if (sink != m_sinks.end()) {
        // The sink gets only the variable's own width: for a byte_dimension of 2, the first two
        // bytes. The answer keeps the full field for last_written.
        const size_t size = std::min<size_t>(m_out_from[i].byte_dimension, written.size());
        answer.abort_code = sink->second(std::vector<uint8_t>(written.begin(), written.begin() + size));
        answer.failed = answer.abort_code != 0;
    }
    return answer;
}

// Needs both m_lock, for the counters, and the shared mutex, for the records.
void Async_Responder::publish(const std::vector<Answer>& answers)
{
    for (const Answer& answer : answers) {
        if (answer.input) {
            Shared_Async_Input_Data_From_Framework& record = m_in_from[answer.index];
            if (!answer.failed) {
                // Zeroed first so that a short value leaves no old bytes behind it; a longer one
                // is cut to the field. A failed read leaves the previous value in place.
                std::memset(record.value, 0, sizeof(record.value));
                std::memcpy(record.value, answer.bytes.data(), std::min(answer.bytes.size(), sizeof(record.value)));
            }
            record.error_flag = answer.failed ? 1 : 0;
            record.error_code = answer.failed ? answer.abort_code : 0;
            // Renewed for failures as well, so a client waiting for a later stamp sees that the
            // request has ended.
            record.ts = later_stamp(record.ts);
            ++m_reads_served[answer.index];
        } else {
            Shared_Async_Output_Data_From_Framework& record = m_out_from[answer.index];
            record.error_flag = answer.failed ? 1 : 0;
            record.error_code = answer.failed ? answer.abort_code : 0;
            record.ts = later_stamp(record.ts);
            // A refused write leaves the last accepted bytes alone but still counts as served.
            if (!answer.failed)
                m_last_written[answer.index] = answer.bytes;
            ++m_writes_served[answer.index];
        }
    }
}
