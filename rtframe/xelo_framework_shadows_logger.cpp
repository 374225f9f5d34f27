/*
 * Runs the logger thread that turns queue messages into lines of a log file. The thread entry
 * opens the reading end of the queue, retrying until that works or a stop is requested, then waits
 * on a semaphore before it enters the read loop. Both the wait and the read loop keep draining
 * m_rt_log, so this thread also passes on what the real-time side has posted there. A stop during
 * startup travels as Framework_Stopped, while the read loop simply returns.
 */
#include "xelo_framework_shadows_logger.h"

#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "deadline.h"
#include "framework_stopped.h"
#include "xelo_framework.h"
#include "xelo_log.h"

namespace {
constexpr long RETRY_PAUSE_MS = 1000;
constexpr float RECEIVE_TIMEOUT_MS = 1.0f;
// Equals 10 ms, so during the startup wait a stop request is noticed, and m_rt_log drained, about
// a hundred times a second.
constexpr long START_WAIT_SLICE_NS = 10000000;

struct File_Closer {
    void operator()(FILE* file) const { std::fclose(file); }
};
}  // namespace

void XELO_Framework_ex::start_logging_queue_reader_thread()
{
    log_inf("XELO_Framework_ex::start_queue_logger_manager (...) ");
    m_logging_thread.start_ex(QueueReaderThreadStartup, this, "fw_queueread");
}

void* QueueReaderThreadStartup(void* framework)
{
    auto* self = static_cast<XELO_Framework_ex*>(framework);
    set_own_fifo_priority_or_exit(1, "Failed to set Queue Reader Thread Priority");
    try {
        self->open_logging_queue_reader_ex();
        // Released by the real-time thread once the segments exist.
        for (;;) {
            // A fresh deadline is computed for each pass, so ETIMEDOUT only means that one slice
            // has passed and the loop goes round again. Any other error ends the thread through
            // the handler below.
            const int error =
                wait_semaphore_until(self->m_sem_start_queue_reading.get(), Deadline::after_ns(START_WAIT_SLICE_NS));
            if (error == 0)
                break;
            if (error != ETIMEDOUT) {
                log_err(std::string("start_logging_queue_thread() -> Failed to sem_wait m_sem_start_queue_reading "
                                    "--> errno: ") +
                        std::strerror(error));
                throw std::runtime_error("Failed to sem_wait m_sem_start_queue_reading");
            }
            self->m_rt_log.drain();
            if (self->m_stop.is_set())
                throw Framework_Stopped();
        }
        self->queue_read_run_ex();
        return nullptr;  // stopped
    } catch (const Framework_Stopped&) {
        return nullptr;
    } catch (const std::exception& error) {
        log_err(error.what());
        self->m_stop.sleep_for(RETRY_PAUSE_MS);
    }
    log_err("LOGGING QUEUE THREAD EXITING!!...");
    return nullptr;
}

void XELO_Framework_ex::open_logging_queue_reader_ex()
{
    // Failure to open is not fatal: it is logged and tried again after RETRY_PAUSE_MS. The only
    // other way out is a stop, reported by sleep_for returning true.
    for (;;) {
        try {
            m_xeno_logging_queue_reader.open_ex(true, FRAMEWORK_QUEUE_MESSAGE_SIZE, FRAMEWORK_QUEUE_CAPACITY);
            break;
        } catch (const std::exception& error) {
            log_err(error.what());
        }
        if (m_stop.sleep_for(RETRY_PAUSE_MS))
            throw Framework_Stopped();
    }
    // Set only after open_ex has succeeded; the release order lets a thread that sees true through
    // an acquire load also see the opened queue's state.
    m_logging_queue_created.store(true, std::memory_order_release);
    log_inf(std::string("[QueueReaderThreadStartup] ") + FRAMEWORK_QUEUE_NAME + " created!!");
    log_inf("[QueueReaderThreadStartup]      rt queue max msg number  :: " +
            std::to_string(m_xeno_logging_queue_reader.get_queue_max_msg_number_ex()));
    log_inf("[QueueReaderThreadStartup]      rt queue max msg size    :: " +
            std::to_string(m_xeno_logging_queue_reader.get_queue_max_msg_size_ex()));
    log_inf("[QueueReaderThreadStartup]      rt queue curr msg number :: " +
            std::to_string(m_xeno_logging_queue_reader.get_queue_current_msg_number_ex()));
}

// Every message becomes one line of the log file; the file is flushed
// whenever the queue runs idle, so that it can be read while rtframe runs.
void XELO_Framework_ex::queue_read_run_ex()
{
    // Mode "w" empties a log left by an earlier run. The unique_ptr closes the file on a normal
    // stop and when an exception leaves the loop.
    std::unique_ptr<FILE, File_Closer> file(std::fopen(FRAMEWORK_LOGGER_FILE, "w"));
    if (!file)
        throw std::runtime_error(std::string("[QueueReaderThreadStartup] cannot open the log file ") +
                                 FRAMEWORK_LOGGER_FILE + " --> " + std::strerror(errno));
    bool unflushed = false;
    std::ostringstream line;
    while (!m_stop.is_set()) {
        m_rt_log.drain();
        try {
            Posix_Queue_Msg message;
            // A false return means no message came within 1 ms. That bounds the delay before the
            // next stop check and is the moment to flush, once per burst rather than once per
            // line.
            if (!m_xeno_logging_queue_reader.recv_queue_msg_ex(&message, RECEIVE_TIMEOUT_MS)) {
                if (unflushed)
                    std::fflush(file.get());
                unflushed = false;
                continue;
            }
            // The stream is reused for every message, so its old text must be emptied first or
            // each line would repeat the ones before it.
            line.str(std::string());
            line << message;
            std::fprintf(file.get(), "%s\n", line.str().c_str());
            unflushed = true;
        } catch (const std::exception& error) {
            log_err(error.what());
            throw std::runtime_error(error.what());
        }
    }
}
