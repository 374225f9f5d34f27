"""The whole cell on simulated hardware, with the demo's own scripts
(scripts/whole_cell.py, examples/robot_program.py), each case in its own
namespaces (tests/isolate): the robot program against the far end (the drive
in the segment simulator), an outage of the segment, a stop of the whole
machine, the loss of the robot."""
import os
import re
import signal
import sys
import threading
import time
import unittest
import xmlrpc.client

SOURCE = os.environ["CELL_SOURCE_DIR"]
BUILD = os.environ["CELL_BUILD_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
sys.path.insert(0, os.path.join(SOURCE, "examples"))

import host_holds  # noqa: E402
import whole_cell  # noqa: E402
from robot_program import Robot_Program, Unexpected  # noqa: E402

ERR = re.compile(r"^\[[^\]]* ERR:?\] ?(.*)$", re.M)

# ERR lines a sound run writes, per program: cellapp's attach retries before
# rtframe's segments exist, the end of cellapp's bus walk (no slave at the
# third position) and rtframe's retries of its logging queue while the
# per-user queue memory is taken by other runs on the same machine.
EXPECTED_ERR = {
    "cellapp": [r"^Failed to shmem_open No such file or directory$",
                r"^\[ondara\]\[main\] framework_thread :: m_framework\.init_ex\(\) exception -> Failed to shmem_open"],
    # The end of the bus walk; a reply lost and recovered by sending the
    # init command again (one that is never recovered says "after N sends").
    "busmaster": [r"^Error on auto_incr_slave_info_exec on slave at incr addr: 65534$",
                  r"^Attention: No Frame read$"],
    "rtframe": [r"^cannot open (reader|writer) queue, name :: /linux_framework_queue"],
}


def unexpected_errors(cell, marks=None):
    """ERR lines of every log (up to its mark) that no pattern expects."""
    found = []
    for name, process in cell.processes.items():
        log = process.log()
        if marks is not None:
            log = log[:marks[name]]
        for text in ERR.findall(log):
            if not any(re.search(pattern, text.strip()) for pattern in EXPECTED_ERR.get(name, [])):
                found.append("%s: %s" % (name, text))
    return found


def quick_program(rpc, **arguments):
    """The robot program with moves five times the demo's speed, for the
    cases that do not look at the motion itself (the demo's case keeps its
    speed)."""
    return Robot_Program(rpc, velocity=50.0, acceleration=250.0, **arguments)


def log_marks(cell):
    return {name: len(process.log()) for name, process in cell.processes.items()}


def units(position):
    return int(round(position * whole_cell.position_factor()))


# get_axes_manager_status at rest after a fault.
MANAGER_NOT_OPERATIONAL = 3


def move_end(rpc, timeout):
    """Waits until the last move has ended: "reached" at its target, "short"
    when the manager came to rest in its fault state (the command completed
    with the error flag up), None when it did neither within the time-out."""
    outcome = []

    def ended():
        if rpc.get_is_target_reached():
            outcome.append("reached")
        elif rpc.get_axes_manager_status() == MANAGER_NOT_OPERATIONAL:
            outcome.append("short")
        return bool(outcome)

    whole_cell.wait_until(ended, timeout, 0.1)
    return outcome[0] if outcome else None


def drive_enabled():
    """The drive's status word (0x6041) in the simulator says operation enabled."""
    reply = whole_cell.ecatsim_request("get 1 0x6041 0")
    return int(reply.split()[1], 0) & 0x6F == 0x27


def axis_report(rpc, axis=0):
    """What the cell says of an axis, for a failure message."""
    return ("manager status %r, axis status %r, last error %r, drive status word %s"
            % (rpc.get_axes_manager_status(), rpc.get_ax_status(axis), rpc.read_last_error(axis),
               whole_cell.ecatsim_request("get 1 0x6041 0")))


def started_cell():
    return whole_cell.started(whole_cell.Whole_Cell(BUILD, os.environ.get("CELLAPP_INSTALL_NAME", "ondara"),
                                                    say=lambda text: print(text, flush=True)))


def reasons(failures, lines=5):
    """The first lines of each failure's exception (the assertion and its
    message), printed ahead of the logs so that a cut output still shows
    them."""
    text = ""
    for test, trace in failures:
        trace = trace.splitlines()
        frames = [n for n, line in enumerate(trace) if line.startswith("  File ")]
        start = frames[-1] + 1 if frames else 0
        while start < len(trace) and trace[start].startswith("    "):
            start += 1  # the frame's source line and its markers
        text += "---- %s failed:\n%s\n" % (test.id(), "\n".join(trace[start:start + lines]))
    return text


class Cell_Case(host_holds.Judged_Case):
    """Each test on a cell of its own. A test that fails prints its
    assertion and the tails of the cell's logs, whatever step it failed at."""

    cell = None

    def setUp(self):
        self.cell = started_cell()
        self.rpc = whole_cell.proxy()
        self.watch_axmand_cycle(self.cell)

    def tearDown(self):
        self.cell.stop()

    def report_failure(self, new):
        if self.cell is not None:
            print(reasons(new), flush=True)
            print(self.cell.tails(60), flush=True)

    def assert_running(self, *names):
        for name in names:
            self.assertTrue(self.cell.processes[name].running(), "%s ended\n%s" % (name, self.cell.tails()))


class Shared_Cell_Case(Cell_Case):
    """Tests that each leave the cell working (every process running, the
    bus in OP, the axis enabled), run one after the other on one started
    cell, which a start per test would only repeat: it starts before the
    first test and stops after the last. A test that fails leaves the next
    one a new cell."""

    shared = None

    def setUp(self):
        if type(self).shared is None:
            type(self).shared = started_cell()
        self.cell = type(self).shared
        self.rpc = whole_cell.proxy()
        self.watch_axmand_cycle(self.cell)

    def tearDown(self):
        pass  # the cell serves the next test

    @classmethod
    def retire_cell(cls):
        if cls.shared is not None:
            cls.shared.stop()
            cls.shared = None

    @classmethod
    def tearDownClass(cls):
        cls.retire_cell()

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        super().run(result)
        if self.failed:
            type(self).retire_cell()
        return result


class Demo_Scenario(Cell_Case):
    def test_the_robot_program_moves_the_drive(self):
        seen = {}

        def checkpoint(name):
            seen[name] = whole_cell.drive_position()

        lines = []
        Robot_Program(self.rpc, say=lines.append, checkpoint=checkpoint).run()
        # The far end: the drive's own position, in drive units.
        self.assertEqual(seen, {"homed": 0, "moved": units(100.0)}, "\n".join(lines))
        self.assertEqual(whole_cell.drive_position(), units(40.0))
        # Every call was printed with its answer.
        self.assertIn("move_to_target_pos(0, 100.0, 10.0, 50.0, 0, False) -> 0", lines)
        self.assertIn("get_ethercat_slave_vendor_id(1,) -> 134217818", lines)

        marks = log_marks(self.cell)
        statuses = self.cell.stop()
        self.assertEqual([name for name, _, _, _ in statuses],
                         ["axmand", "cellapp", "rtframe", "robotsim", "busmaster", "ecatsim"])
        for name, pid, status, expected in statuses:
            self.assertEqual(status, expected, "%s (pid %d)" % (name, pid))
        self.assertEqual(unexpected_errors(self.cell, marks), [])


class Outage(Cell_Case):
    """The segment simulator is killed while the axis is enabled and started
    again once the framework tries to restart the bus: the bus comes back to
    OP and the robot program brings the axis back with XML-RPC calls alone."""

    def test_the_cell_survives_a_lost_segment(self):
        program = quick_program(self.rpc, say=lambda text: None)
        program.run()
        # The drive is in operation enabled when its segment goes.
        self.assertTrue(drive_enabled())
        pids = {name: process.pid for name, process in self.cell.processes.items()}
        rtframe = self.cell.processes["rtframe"]
        done_before = rtframe.log().count("open_master_comunication_channel ... DONE")

        # cellapp answers XML-RPC throughout.
        answers, stop = [], threading.Event()

        def ask():
            rpc = whole_cell.proxy(10.0)
            while not stop.is_set():
                try:
                    answers.append(rpc.get_version_number())
                except (OSError, xmlrpc.client.Error) as error:
                    answers.append(repr(error))
                time.sleep(0.2)

        asker = threading.Thread(target=ask)
        asker.start()
        try:
            busmaster = self.cell.processes["busmaster"]
            marks = log_marks(self.cell)
            self.assertEqual(self.cell.kill("ecatsim"), -signal.SIGKILL)
            # busmaster reports the lost frames and stops the cycle.
            self.assertTrue(busmaster.wait_for("Attention: No Cyclic frame read !!! -> consecutive_faults", 20),
                            self.cell.tails())
            self.assertNotIn("No Cyclic frame read", busmaster.log()[:marks["busmaster"]])
            self.assertTrue(rtframe.wait_for("[framework] [run_ex] master tick lost", 20), self.cell.tails())
            self.assertTrue(rtframe.wait_for("Try to restart.. ", 20), self.cell.tails())
            self.cell.restart_ecatsim()
            self.assertTrue(rtframe.wait_for("open_master_comunication_channel ... DONE", 60, done_before + 1),
                            self.cell.tails())
        finally:
            stop.set()
            asker.join()
        self.assertTrue(answers)
        self.assertEqual(set(answers), {"4.1.0"})
        self.assert_running("busmaster", "rtframe", "axmand", "cellapp", "robotsim")
        for name in ("axmand", "cellapp", "rtframe", "busmaster", "robotsim"):
            self.assertEqual(self.cell.processes[name].pid, pids[name])

        # Back in OP, with the same processes: detorque, reset, home, move.
        # A host that holds the machine past rtframe's tick time-out makes
        # it restart the bus once more (logged): the program then recovers
        # again once the bus is back, as a robot program would.
        seen = {}
        lines = []
        for attempt in (1, 2):
            restarts = rtframe.log().count("Try to restart.. ")
            done = rtframe.log().count("open_master_comunication_channel ... DONE")
            try:
                quick_program(self.rpc, say=lines.append,
                              checkpoint=lambda name: seen.__setitem__(name, whole_cell.drive_position())).run(
                                  recover=True)
                break
            except Unexpected as error:
                restarted = rtframe.log().count("Try to restart.. ") > restarts
                if attempt == 2 or not restarted:
                    self.fail("%s: %s\n%s\n%s" % (error, axis_report(self.rpc), "\n".join(lines),
                                                   self.cell.tails(60)))
                print("rtframe restarted the bus during the recovery: it recovers again", flush=True)
                self.assertTrue(rtframe.wait_for("open_master_comunication_channel ... DONE", 60, done + 1),
                                self.cell.tails())
        self.assertEqual(seen, {"homed": 0, "moved": units(100.0)})
        for name in ("axmand", "cellapp", "rtframe", "busmaster", "robotsim"):
            self.assertEqual(self.cell.processes[name].pid, pids[name])


class Recovery_During_Move(Cell_Case):
    """The robot program's recovery (detorque, reset, homing, move) started
    while the axis moves: the reset ends with the drive enabled again, so the
    homing and the move are done at the drive before they are reported."""

    def test_the_recovery_homes_and_moves_a_moving_axis(self):
        self.assertEqual(self.rpc.reset_axes(), 0)
        self.assertEqual(self.rpc.move_to_target_pos(0, 1000.0, 10.0, 50.0, 0, False), 0)
        deadline = time.monotonic() + 20
        while self.rpc.get_actual_pos(0) < 2.0:
            self.assertLess(time.monotonic(), deadline, "the axis does not move\n" + self.cell.tails())
            time.sleep(0.05)
        self.assertFalse(self.rpc.get_is_target_reached())

        seen, lines = {}, []
        try:
            quick_program(self.rpc, say=lines.append,
                          checkpoint=lambda name: seen.__setitem__(name, whole_cell.drive_position())).run(
                              recover=True)
        except Exception:
            print("\n".join(lines) + "\n" + self.cell.tails())
            raise
        self.assertEqual(seen, {"homed": 0, "moved": units(100.0)}, "\n".join(lines))
        self.assertEqual(whole_cell.drive_position(), units(40.0))
        self.assertTrue(drive_enabled())


class Frame_Loss(Cell_Case):
    """A tenth of the frames lost at random for 10 s while the axis is
    enabled: busmaster (soft real-time, as the cell runs it) keeps its cycle
    and the slaves stay in OP."""

    def test_the_slaves_stay_in_op(self):
        quick_program(self.rpc, say=lambda text: None).run()
        self.assertTrue(drive_enabled())
        marks = log_marks(self.cell)
        self.assertTrue(whole_cell.ecatsim_request("drop_fraction 0.1").startswith("OK"))
        try:
            time.sleep(10)
        finally:
            whole_cell.ecatsim_request("drop_fraction 0")
        for position in (0, 1):
            self.assertIn("08 00", whole_cell.ecatsim_request("read %d 0x130 2" % position), self.cell.tails())
        self.assertTrue(drive_enabled())
        since = self.cell.processes["busmaster"].log()[marks["busmaster"]:]
        for text in ("No Cyclic frame read", "Error on DC wait period !!!\n", "cyclic end"):
            self.assertNotIn(text, since)
        self.assertNotIn("Try to restart.. ", self.cell.processes["rtframe"].log()[marks["rtframe"]:])
        self.assert_running("busmaster", "rtframe", "axmand", "cellapp", "robotsim", "ecatsim")


# The processes a host holds at once for 150 ms, three times during a move:
# every one (a stop of the whole machine), or the master's or the segment
# simulator's alone (the host holds one processor of the virtual machine, and
# whatever runs on it, for up to about 100 ms while the others run on).
HOLDS = {
    "every_process": None,
    "the_master": ("busmaster",),
    "the_segment": ("ecatsim",),
}


class Machine_Stop(Shared_Cell_Case):
    """Processes of the cell held as a virtual machine's host holds its
    processors, during a move: no watchdog takes it for a lost peer, the
    slaves stay in OP and the move ends at its target."""

    def hold(self, names, seconds):
        pids = [process.pid for name, process in self.cell.processes.items() if names is None or name in names]
        # Above every thread of the cell while it signals, so that the cell's
        # processes stop and go on together: signalled at this driver's
        # priority, the first one going on (busmaster catching up at its
        # real-time priority) could hold off the signals to the others.
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(99))
        try:
            for pid in pids:
                os.kill(pid, signal.SIGSTOP)
            time.sleep(seconds)
        finally:
            # Every process goes on, also after a failed stop, so that the
            # cell's end can stop them.
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))

    def move_rides_through(self, names):
        if not drive_enabled():
            quick_program(self.rpc, say=lambda text: None).run()
        marks = log_marks(self.cell)
        # 40 position units at 10 a second: the holds fall inside the move.
        target = 0.0 if self.rpc.get_actual_pos(0) > 20.0 else 40.0
        self.assertEqual(self.rpc.move_to_target_pos(0, target, 10.0, 50.0, 0, False), 0)
        for _ in range(3):
            time.sleep(0.7)
            self.hold(names, 0.15)
        # The move ends at its target; one that ended short has the error
        # flag up and says why, one that never ends is a fault of its own.
        end = move_end(self.rpc, 30)
        self.assertIsNotNone(end, "the move neither reached its target nor ended short in 30 s: %s\n%s"
                             % (axis_report(self.rpc), self.cell.tails()))
        self.assertEqual(end, "reached", "the move ended short: %s\n%s" % (axis_report(self.rpc), self.cell.tails()))
        self.assertEqual(whole_cell.drive_position(), units(target))
        for position in (0, 1):
            self.assertIn("08 00", whole_cell.ecatsim_request("read %d 0x130 2" % position), self.cell.tails())
        self.assertNotIn("Try to restart.. ", self.cell.processes["rtframe"].log()[marks["rtframe"]:])
        self.assert_running("busmaster", "rtframe", "axmand", "cellapp", "robotsim", "ecatsim")


for _name, _names in HOLDS.items():
    setattr(Machine_Stop, "test_a_move_rides_through_a_hold_of_%s" % _name,
            lambda self, names=_names: self.move_rides_through(names))


class Axis_Commands(Cell_Case):
    """The axis commands as a robot program calls them, from the states the
    axis can be in, on one cell: each answers within its bound (the stop
    commands within a second) what the drive then is (its status word read
    in the segment simulator, or as the drive sent it to the axes manager)."""

    STOP_BOUND = 1.0  # seconds
    # The status word the drive sends, as the axes manager logs each change.
    WORDS = re.compile(r"\[axis descriptor\]\[debug tool\] axis :: 0 cw :: [0-9a-f]+ sw :: ([0-9a-f]+)")
    REFUSED = "%s: [OndaraXmlRpc][%s] :: the axes manager refused the command"

    def timed(self, method, *params):
        """The answer (or the fault's text) and the seconds it took."""
        started = time.monotonic()
        try:
            answer = getattr(self.rpc, method)(*params)
        except xmlrpc.client.Fault as fault:
            answer = fault.faultString
        return answer, time.monotonic() - started

    def assert_stop_answer(self, method, expected):
        answer, took = self.timed(method)
        self.assertEqual(answer, expected, self.cell.tails())
        self.assertLessEqual(took, self.STOP_BOUND, "%s took %.3f s" % (method, took))

    def status_word(self):
        return int(whole_cell.ecatsim_request("get 1 0x6041 0").split()[1], 0)

    def drive_state(self, mask, value, timeout=2.0):
        """The drive's status word (0x6041), masked, becomes the value."""
        self.assertTrue(whole_cell.wait_until(lambda: self.status_word() & mask == value, timeout),
                        "status word 0x%04x\n%s" % (self.status_word(), self.cell.tails()))

    def assert_quick_stop_active(self):
        self.assertTrue(whole_cell.wait_until(lambda: self.rpc.get_ax_status(0) == 23, 2), self.cell.tails())
        self.drive_state(0x6F, 0x07)  # quick stop active
        self.assertIs(self.rpc.get_is_quick_stop_active(0), True)

    def reset(self):
        """Reset until the manager takes it (it refuses while the drive or
        the bus is not back yet); the drive enabled."""
        deadline = time.monotonic() + 30
        while True:
            answer, _ = self.timed("reset_axes")
            if answer == 0:
                break
            self.assertEqual(answer, self.REFUSED % ("reset_axes", "reset_axes"))
            self.assertLess(time.monotonic(), deadline, self.cell.tails())
            time.sleep(0.1)
        self.drive_state(0x6F, 0x27)  # operation enabled

    def start_move(self, target=1000.0):
        self.assertEqual(self.rpc.move_to_target_pos(0, target, 10.0, 50.0, 0, False), 0)
        self.assertTrue(whole_cell.wait_until(lambda: self.rpc.get_ax_status(0) == 29 and
                                              self.rpc.get_actual_vel(0) > 0.0, 10), self.cell.tails())

    def test_the_answers_from_each_state(self):
        rpc = self.rpc
        axmand = self.cell.processes["axmand"]
        with self.subTest(state="moving, then quick stop active"):
            self.reset()
            self.start_move()
            self.assert_stop_answer("send_quick_stop_request", 0)  # before the drive stands
            self.assert_quick_stop_active()
            self.assertTrue(whole_cell.wait_until(lambda: rpc.get_actual_vel(0) == 0.0, 10))
            # A second quick stop while the first is active.
            self.assert_stop_answer("send_quick_stop_request", 0)
            self.assert_quick_stop_active()

        with self.subTest(state="disabled"):
            self.reset()
            self.assert_stop_answer("detorque_axes", 0)
            self.drive_state(0x4F, 0x40)  # switch on disabled
            self.assertTrue(whole_cell.wait_until(lambda: rpc.get_ax_status(0) == 0, 2))
            self.assert_stop_answer("send_quick_stop_request",
                                    self.REFUSED % ("send_quick_stop_request", "send_quick_stop_request"))
            self.assertEqual(rpc.move_to_target_pos(0, 5.0, 10.0, 50.0, 0, False), 0)  # sent, then refused
            self.assertFalse(whole_cell.wait_until(rpc.get_is_target_reached, 1))
            self.drive_state(0x4F, 0x40)

        with self.subTest(state="bus down"):
            self.reset()
            self.start_move()
            self.assertTrue(whole_cell.ecatsim_request("link 0 1 down").startswith("OK"))
            try:
                lost = time.monotonic()
                self.assertTrue(whole_cell.wait_until(lambda: rpc.get_ax_status(0) != 29, 1.0),
                                "still moving after %.1f s\n%s" % (time.monotonic() - lost, self.cell.tails()))
                self.assertEqual(rpc.get_ax_status(0), -4)
                self.drive_state(0x4F, 0x08)  # fault, without its master
                self.assertEqual(rpc.move_to_target_pos(0, 5.0, 10.0, 50.0, 0, False), 0)  # sent, then refused
                self.assertFalse(whole_cell.wait_until(rpc.get_is_target_reached, 1))
                self.assert_stop_answer("send_quick_stop_request",
                                        self.REFUSED % ("send_quick_stop_request", "send_quick_stop_request"))
                self.assertEqual(self.timed("reset_axes")[0], self.REFUSED % ("reset_axes", "reset_axes"))
                self.drive_state(0x4F, 0x08)
            finally:
                whole_cell.ecatsim_request("link 0 1 up")
            self.reset()  # once the bus is back

        # Last, as the program state machine is left busy: a robot program's
        # round of commands, the quick stop coming as the program's homing
        # ends while the program state machine still follows it. Answered 0
        # at once, the drive in quick stop (as the drive sent its status word
        # to the axes manager: the program state machine may take the quick
        # stop's end for its own command's and run its queued homing).
        for round_ in range(5):
            with self.subTest(state="procedure end", round=round_):
                self.reset()
                self.assertEqual(rpc.do_homing(0, 35.0, 10.0, 100.0, 20.0), 0)
                self.assertTrue(whole_cell.wait_until(rpc.get_is_target_reached, 10), self.cell.tails())
                self.assertEqual(rpc.move_to_target_vel(0, 0.0, 50.0), 0)
                self.assertEqual(rpc.move_to_target_pos(0, 0.0, 10.0, 50.0, 0, True), 0)
                for method in ("move_to_pos_limit_switch", "move_to_neg_limit_switch", "send_halt_request",
                               "activate_debug_mode"):
                    self.assertEqual(getattr(rpc, method)(), 0)
                rpc.program_move_to_target_position(0, 0.0, 10.0, 50.0)
                rpc.program_move_to_target_velocity(0, 0.0, 50.0)
                rpc.program_do_homing(0, 35, 10.0, 100.0, 20.0)
                rpc.program_get_state()
                mark = len(axmand.log())
                self.assert_stop_answer("send_quick_stop_request", 0)
                self.assertTrue(whole_cell.wait_until(
                    lambda: any(int(word, 16) & 0x6F == 0x07 for word in self.WORDS.findall(axmand.log()[mark:])),
                    2), axmand.log()[mark:])


class Wall_Clock_Steps(Cell_Case):
    """The wall clock of every program of the cell 30 s behind the kernel's
    for 10 s, then 30 s ahead for 10 s, while the axis moves at 2 units/s
    (tests/support/wall_clock_shift preloaded into each program): no wait of
    the cell depends on the wall clock, so rtframe never restarts the bus,
    the drive keeps moving, XML-RPC answers within its usual time, and
    SIGTERM then ends rtframe within its bound."""

    SPEED = 2.0  # units/s
    PHASE = 10.0  # s
    ANSWER_LIMIT = 1.0  # s, an XML-RPC read of the axis on a busy machine
    # A wait of rtframe that took more than one master tick. A hold of the
    # whole virtual machine by its host (a few ms, often) costs a tick now and
    # then; a master cycle or a tick wait that followed the wall clock would
    # gain or lose the step's 30 s, 7500 ticks of 4 ms. The limit is a
    # second's ticks, far from both.
    LOST_TICKS = re.compile(r"\[framework\] \[run_ex\] master tick lost = (-?[0-9]+)")
    LOST_TICKS_LIMIT = 250

    def setUp(self):
        os.makedirs(whole_cell.LOG_DIR, exist_ok=True)
        self.wall_clock = whole_cell.Wall_Clock_Shift(os.path.join(whole_cell.LOG_DIR, "wall_clock_shift"),
                                                      os.environ["CELL_WALL_CLOCK_PRELOAD"])
        try:
            self.cell = whole_cell.started(
                whole_cell.Whole_Cell(BUILD, os.environ.get("CELLAPP_INSTALL_NAME", "ondara"),
                                      say=lambda text: print(text, flush=True), wall_clock=self.wall_clock))
        except BaseException:
            self.wall_clock.close()
            raise
        self.rpc = whole_cell.proxy()
        self.watch_axmand_cycle(self.cell)

    def tearDown(self):
        self.cell.stop()
        self.wall_clock.close()

    def position(self):
        return whole_cell.drive_position() / whole_cell.position_factor()

    def phase(self, offset):
        """The wall clock at offset for one phase: the drive's position and
        the time of an XML-RPC read of the axis, every half second."""
        self.wall_clock.set(offset)
        samples = []
        end = time.monotonic() + self.PHASE
        while time.monotonic() < end:
            asked = time.monotonic()
            try:
                self.rpc.get_actual_pos(0)
            except (OSError, xmlrpc.client.Error) as error:
                self.fail("wall clock %+d s: XML-RPC %r\n%s" % (offset, error, self.cell.tails()))
            samples.append((self.position(), time.monotonic() - asked))
            time.sleep(0.5)
        return samples

    def test_the_cell_rides_through(self):
        self.assertEqual(self.rpc.reset_axes(), 0)
        self.assertEqual(self.rpc.move_to_target_pos(0, 1000.0, self.SPEED, 50.0, 0, False), 0)
        self.assertTrue(whole_cell.wait_until(lambda: self.position() > 1.0, 20), self.cell.tails())
        marks = log_marks(self.cell)
        for offset in (-30, 30):
            samples = self.phase(offset)
            positions = [position for position, _ in samples]
            print("wall clock %+d s: the drive from %.1f to %.1f units, the slowest XML-RPC answer %.3f s"
                  % (offset, positions[0], positions[-1], max(answer for _, answer in samples)), flush=True)
            where = "wall clock %+d s: %s\n%s" % (offset, samples, self.cell.tails())
            self.assertEqual(positions, sorted(set(positions)), where)
            self.assertGreater(positions[-1] - positions[0], 0.75 * self.SPEED * self.PHASE, where)
            self.assertLess(max(answer for _, answer in samples), self.ANSWER_LIMIT, where)
        self.assertEqual(int(whole_cell.ecatsim_request("get 1 0x6041 0").split()[1]) & 0x6F, 0x27)
        for position in (0, 1):
            self.assertIn("08 00", whole_cell.ecatsim_request("read %d 0x130 2" % position), self.cell.tails())
        since = {name: process.log()[marks[name]:] for name, process in self.cell.processes.items()}
        for text in ("Try to restart.. ", "timeout on wait syncro tick"):
            self.assertNotIn(text, since["rtframe"], self.cell.tails())
        lost = sum(max(int(count) - 1, 0) for count in self.LOST_TICKS.findall(since["rtframe"]))
        self.assertLess(lost, self.LOST_TICKS_LIMIT, self.cell.tails())
        for text in ("No Cyclic frame read", "cyclic end"):
            self.assertNotIn(text, since["busmaster"], self.cell.tails())
        self.assertEqual(unexpected_errors(self.cell, None), [])

        # Still 30 s ahead: every program stops as it should.
        statuses = self.cell.stop()
        for name, pid, status, expected in statuses:
            self.assertEqual(status, expected, "%s (pid %d)\n%s" % (name, pid, self.cell.tails()))
        self.assertLess(self.cell.processes["rtframe"].stop_seconds, 15.0)


class Robot_Loss(Cell_Case):
    def test_the_watchdog_ends_cellapp(self):
        cellapp = self.cell.processes["cellapp"]
        self.assertEqual(self.cell.kill("robotsim"), -signal.SIGKILL)
        killed = time.monotonic()
        # 25 framework cycles of 4 ms, and a margin for a loaded machine.
        self.assertEqual(cellapp.wait_exit(10), 1, cellapp.log())
        self.assertLess(time.monotonic() - killed, 5.0)
        self.assertIn("[ondara][main] :: Watchdog scaduto -> Esco dal programma", cellapp.log())
        time.sleep(1)
        self.assert_running("busmaster", "rtframe", "axmand", "ecatsim")


if __name__ == "__main__":
    unittest.main()
