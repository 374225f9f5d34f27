"""The whole cell after the death of one of its processes, each case in its
own namespaces (tests/isolate), with the demo's scripts: a process that loses
its peer rejoins it when it comes back, or ends with an ERR line and status 1
so that it can be started again; then the robot program (--recover) homes
and moves the axis."""
import os
import signal
import subprocess
import sys
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_whole_cell import BUILD, ERR, Cell_Case, Shared_Cell_Case, drive_enabled, quick_program, units  # noqa: E402
import whole_cell  # noqa: E402
from robot_program import Unexpected  # noqa: E402

RTFRAME_DONE = "open_master_comunication_channel ... DONE"
RTFRAME_RESTART = "Try to restart.. "
RTFRAME_MASTER_LOST = "master lost (no answer)"
RESTART_FAILED = "Error on restart_master_comunication_with_slave"


def err_lines(process):
    return [text.strip() for text in ERR.findall(process.log())]


class Recovery_Case(Cell_Case):
    def program(self, name):
        return self.cell.processes[name]

    def wait_status_3(self, timeout=120):
        """cellapp's status 3 over a new connection (a new cellapp serves
        on a new socket)."""
        rpc = whole_cell.proxy(10.0)

        def status_3():
            try:
                return rpc.get_ondara_program_status() == 3
            except (OSError, xmlrpc.client.Error):
                return False

        self.assertTrue(whole_cell.wait_until(lambda: status_3() or not self.program("cellapp").running(), timeout,
                                              0.2) and self.program("cellapp").running(), self.cell.tails())
        self.rpc = whole_cell.proxy()

    def restart_cellapp(self):
        self.cell.restart("cellapp")
        self.wait_status_3()

    def restart_axmand(self):
        axmand = self.cell.restart("axmand")
        self.assertTrue(axmand.wait_for("[axes manager] cmd thread --> waiting new command", 60), self.cell.tails())

    def restart_rtframe(self):
        """rtframe started again, its bus in OP and its segments ready (the
        stale ready flag of the killed run is lowered before the bus is
        started)."""
        rtframe = self.cell.restart("rtframe")
        self.assertTrue(rtframe.wait_for(RTFRAME_DONE, 120), self.cell.tails())
        self.assertTrue(whole_cell.wait_until(whole_cell.framework_ready, 60), self.cell.tails())

    def restart_robotsim(self):
        robotsim = self.cell.restart("robotsim")
        self.assertTrue(robotsim.wait_for("[robotsim] ready", 20), self.cell.tails())
        self.assertTrue(whole_cell.robot_request("state 2 0 3").startswith("OK"))

    def assert_ended_with(self, name, text, timeout=60):
        """The program ends by itself with status 1 and an ERR line holding
        the text."""
        process = self.program(name)
        self.assertEqual(process.wait_exit(timeout), 1, "%s\n%s" % (name, self.cell.tails()))
        self.assertTrue(any(text in line for line in err_lines(process)), "%s: %s" % (name, err_lines(process)))

    def recover_and_move(self):
        seen = {}
        lines = []
        try:
            quick_program(self.rpc, say=lines.append,
                          checkpoint=lambda name: seen.__setitem__(name, whole_cell.drive_position())).run(recover=True)
        except Unexpected as error:
            self.fail("%s\n%s\n%s" % (error, "\n".join(lines), self.cell.tails(40)))
        self.assertEqual(seen, {"homed": 0, "moved": units(100.0)}, "\n".join(lines))


class Master_Restart(Recovery_Case):
    """busmaster killed: rtframe finds the master started again, and a stop
    ends rtframe while the master is gone."""

    def setUp(self):
        super().setUp()
        # The recovering move has ended on cellapp's watchdog on the robot's
        # packets: a failure tells how long each of the threads on their path
        # went without running, and what the host took then.
        cellapp = self.program("cellapp")
        self.watch_thread(cellapp, "FW_THREAD", "cellapp's framework thread")
        self.watch_thread(cellapp, "RTDE_THREAD", "cellapp's RTDE thread")

    def kill_busmaster(self):
        """busmaster killed, and rtframe's restart of the bus met the dead
        master."""
        rtframe = self.program("rtframe")
        restarts = rtframe.log().count(RTFRAME_RESTART)
        lost = rtframe.log().count(RTFRAME_MASTER_LOST)
        self.assertEqual(self.cell.kill("busmaster"), -signal.SIGKILL)
        self.assertTrue(rtframe.wait_for(RTFRAME_RESTART, 30, restarts + 1), self.cell.tails())
        self.assertTrue(rtframe.wait_for(RTFRAME_MASTER_LOST, 30, lost + 1), self.cell.tails())

    def test_a_master_started_again_is_reached(self):
        rtframe = self.program("rtframe")
        pids = {name: self.program(name).pid for name in ("rtframe", "axmand", "cellapp")}
        done = rtframe.log().count(RTFRAME_DONE)
        self.kill_busmaster()
        self.cell.restart("busmaster")
        self.assertTrue(rtframe.wait_for(RTFRAME_DONE, 120, done + 1), self.cell.tails())
        self.recover_and_move()
        for name, pid in pids.items():
            self.assertEqual(self.program(name).pid, pid)
            self.assertTrue(self.program(name).running(), name)
        # A stop still ends rtframe (cellapp first: its run ends with it).
        self.assertEqual(self.cell.kill("cellapp", signal.SIGTERM), -signal.SIGTERM)
        self.assertEqual(self.cell.kill("rtframe", signal.SIGTERM), 0)

    def test_a_stop_ends_rtframe_while_the_master_is_gone(self):
        self.kill_busmaster()
        rtframe = self.program("rtframe")
        os.kill(rtframe.pid, signal.SIGTERM)
        self.assertEqual(rtframe.wait_exit(10), 0, self.cell.tails())


class Framework_Restart(Recovery_Case):
    """rtframe killed and started again: axmand and cellapp, still on the old
    run, end with status 1 (axmand's command thread without spinning on its
    failing wait); started again they join the new run."""

    def test_the_clients_of_the_old_run_end_and_the_new_ones_move_the_axis(self):
        self.assertEqual(self.cell.kill("rtframe"), -signal.SIGKILL)
        self.restart_rtframe()
        self.assert_ended_with("axmand", "the framework run this manager attached to has ended")
        self.assert_ended_with("cellapp", "-> Esco dal programma")
        # A command thread that retries the failed wait without a pause logs
        # it thousands of times a second.
        stopped = [line for line in err_lines(self.program("axmand")) if "has stopped!!" in line]
        self.assertLessEqual(len(stopped), 5, stopped[:10])
        self.restart_axmand()
        self.restart_cellapp()
        self.recover_and_move()


class Framework_Stop(Recovery_Case):
    """rtframe stopped: cellapp, whose run ended, ends with status 1 and an
    ERR line, as axmand does."""

    def test_the_clients_end(self):
        self.assertEqual(self.cell.kill("rtframe", signal.SIGTERM), 0)
        self.assertEqual(self.program("axmand").wait_exit(60), 1, self.cell.tails())
        self.assert_ended_with("cellapp", "-> Esco dal programma")


class Cellapp_Restart(Shared_Cell_Case, Recovery_Case):
    """A new cellapp after the old one ended takes the command channel, leaves
    the running bus as it found it, and its commands reach the axis."""

    def cell_log_of_first_run(self):
        return self.cell.launched["cellapp"].log()

    def new_cellapp_moves_the_axis(self):
        self.restart_cellapp()
        # Its bus scan found the bus in OP and only read it: no start, no stop.
        log = self.program("cellapp").log()
        self.assertIn("[ondara][main] :: Opening connection with master...", self.cell_log_of_first_run())
        self.assertNotIn("[ondara][main] :: Opening connection with master...", log)
        self.assertIn("ethercat_master_preliminary_info_exchange terminated", log)
        self.recover_and_move()

    def test_after_cellapp_was_killed(self):
        self.assertEqual(self.cell.kill("cellapp"), -signal.SIGKILL)
        self.new_cellapp_moves_the_axis()

    def test_after_the_robot_was_lost(self):
        self.assertEqual(self.cell.kill("robotsim"), -signal.SIGKILL)
        self.assertEqual(self.program("cellapp").wait_exit(30), 1, self.cell.tails())
        self.restart_robotsim()
        self.new_cellapp_moves_the_axis()


class Robot_Refuses_Start(Recovery_Case):
    """A robot controller that keeps refusing the RTDE start ends cellapp and
    rtde_follow with status 1 after the start time-out."""

    def test_a_refused_start_ends_cellapp_and_rtde_follow(self):
        self.assertEqual(self.cell.kill("cellapp"), -signal.SIGKILL)
        self.assertTrue(whole_cell.robot_request("refuse_start 1000000").startswith("OK"))
        self.cell.restart("cellapp", [self.cell.program("cellapp", "cellapp"), "--rtde-start-timeout", "3"])
        self.assert_ended_with("cellapp", "the controller refused to start RTDE", 90)

        follow = subprocess.run([os.path.join(BUILD, "tools", "rtde_follow", "rtde_follow"), "--start-timeout", "2"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(follow.returncode, 1, follow.stdout)
        self.assertIn("the controller refused to start RTDE", follow.stdout)


class Cellapp_Ends_In_Start_Up(Recovery_Case):
    """A cellapp that ends during its start-up, after it attached to the
    framework (the robot controller refuses RTDE protocol version 2, or the
    start until --rtde-start-timeout), or that is killed while the start is
    refused, holds no command channel when it is gone: the next one, with a
    sound controller, takes the channel, reaches status 3 and moves the
    axis."""

    def start_cellapp(self, arguments=()):
        return self.cell.restart("cellapp", [self.cell.program("cellapp", "cellapp")] + list(arguments))

    def ends_in_start_up(self, refusal, arguments, text):
        self.assertTrue(whole_cell.robot_request(refusal).startswith("OK"))
        self.start_cellapp(arguments)
        self.assert_ended_with("cellapp", text, 90)
        # It had taken its slot of the framework.
        self.assertIn("Application number = ", self.program("cellapp").log())

    def new_cellapp_moves_the_axis(self, cure):
        self.assertTrue(whole_cell.robot_request(cure).startswith("OK"))
        self.start_cellapp()
        self.wait_status_3()
        self.recover_and_move()

    def test_a_new_cellapp_takes_the_channel(self):
        self.assertEqual(self.cell.kill("cellapp"), -signal.SIGKILL)
        self.ends_in_start_up("refuse_version on", [], "the controller refused RTDE protocol version 2")
        self.new_cellapp_moves_the_axis("refuse_version off")

        self.assertEqual(self.cell.kill("cellapp"), -signal.SIGKILL)
        self.ends_in_start_up("refuse_start 1000000", ["--rtde-start-timeout", "3"],
                              "the controller refused to start RTDE")
        killed = self.start_cellapp()
        self.assertTrue(killed.wait_for("[rtde_interface][start_rtde] : waiting for start...", 60), self.cell.tails())
        self.assertEqual(self.cell.kill("cellapp"), -signal.SIGKILL)
        self.new_cellapp_moves_the_axis("refuse_start 0")


class Started_Again_At_Once(Recovery_Case):
    """Programs started again as soon as they end, as a supervisor that
    restarts every ended program does: a cellapp started while rtframe
    restarts the bus leaves the bus to rtframe (one bring-up); rtframe,
    axmand and cellapp started at once after rtframe died join the new run.
    Each time the robot program's recovery homes and moves the axis."""

    def test_programs_started_at_once_rejoin_the_cell(self):
        rtframe = self.program("rtframe")
        restarts = rtframe.log().count(RTFRAME_RESTART)
        done = rtframe.log().count(RTFRAME_DONE)
        busmaster = self.program("busmaster")
        failed = busmaster.log().count(RESTART_FAILED)
        self.assertEqual(self.cell.kill("cellapp"), -signal.SIGKILL)
        self.assertEqual(self.cell.kill("ecatsim"), -signal.SIGKILL)
        # rtframe restarts the bus; the master holds its configuration in
        # INIT while the segment is gone.
        self.assertTrue(rtframe.wait_for(RTFRAME_RESTART, 30, restarts + 1), self.cell.tails())
        self.assertTrue(busmaster.wait_for(RESTART_FAILED, 30, failed + 1), self.cell.tails())
        cellapp = self.cell.restart("cellapp")
        self.assertTrue(whole_cell.wait_until(lambda: any(text in cellapp.log() for text in (
            "for the bus it brings up", "Opening connection with master...", "scanned as found")), 30),
            self.cell.tails())
        self.cell.restart_ecatsim()
        self.assertTrue(rtframe.wait_for(RTFRAME_DONE, 120, done + 1), self.cell.tails())
        self.wait_status_3()
        self.recover_and_move()
        self.assertEqual((rtframe.log().count(RTFRAME_RESTART), rtframe.log().count(RTFRAME_DONE)),
                         (restarts + 1, done + 1), "the bus was brought up more than once\n" + self.cell.tails())
        self.assertFalse("Opening connection with master..." in cellapp.log(), "cellapp started the master")
        self.assertIn("the master holds a bus in INIT: waiting up to 60 s for the bus it brings up", cellapp.log())

        self.assertEqual(self.cell.kill("rtframe"), -signal.SIGKILL)
        for client in ("axmand", "cellapp"):
            self.assertEqual(self.program(client).wait_exit(60), 1, self.cell.tails())
        for name in ("rtframe", "axmand", "cellapp"):
            self.cell.restart(name)
        self.assertTrue(self.program("axmand").wait_for("[axes manager] cmd thread --> waiting new command", 120),
                        self.cell.tails())
        self.wait_status_3()
        self.recover_and_move()


# Each program killed with SIGKILL during a move, and the README's way back:
# the program started again (a new run of rtframe needs new clients too),
# then the robot program with --recover. The drive stands disabled from the
# kill until the recovery wherever the kill breaks its chain of command.
KILL_DURING_MOVE = {
    "busmaster": {"disabled": True},
    "rtframe": {"disabled": True},
    "axmand": {"disabled": True},
    "cellapp": {"disabled": False},
}


class Kill_During_Move(Shared_Cell_Case, Recovery_Case):
    def kill_during_move(self, name):
        # A new cell enables the axis; one that an earlier kill left
        # recovered has it enabled.
        if not drive_enabled():
            quick_program(self.rpc, say=lambda text: None).run()
        self.assertTrue(drive_enabled())
        start = whole_cell.drive_position()
        self.assertEqual(self.rpc.move_to_target_pos(0, 100.0, 10.0, 50.0, 0, False), 0)
        self.assertTrue(whole_cell.wait_until(lambda: abs(whole_cell.drive_position() - start) > units(1.0), 20),
                        "the move did not start")
        self.assertEqual(self.cell.kill(name), -signal.SIGKILL)

        if KILL_DURING_MOVE[name]["disabled"]:
            self.assertTrue(whole_cell.wait_until(lambda: not drive_enabled(), 10), self.cell.tails())
        self.come_back(name)
        if KILL_DURING_MOVE[name]["disabled"]:
            self.assertFalse(drive_enabled())
        self.recover_and_move()

    def come_back(self, name):
        if name == "busmaster":
            done = self.program("rtframe").log().count(RTFRAME_DONE)
            self.cell.restart("busmaster")
            self.assertTrue(self.program("rtframe").wait_for(RTFRAME_DONE, 120, done + 1), self.cell.tails())
        elif name == "rtframe":
            self.restart_rtframe()
            for client in ("axmand", "cellapp"):
                self.assertEqual(self.program(client).wait_exit(60), 1, self.cell.tails())
            self.restart_axmand()
            self.restart_cellapp()
        elif name == "axmand":
            # Nothing serves the command channel: an axis command is a fault,
            # never a 0 for a command that did not reach the manager.
            with self.assertRaises(xmlrpc.client.Fault) as raised:
                self.rpc.reset_axes()
            self.assertIn("not sent", raised.exception.faultString)
            self.restart_axmand()
        else:
            self.restart_cellapp()


for _name in KILL_DURING_MOVE:
    setattr(Kill_During_Move, "test_%s" % _name, lambda self, name=_name: self.kill_during_move(name))


if __name__ == "__main__":
    unittest.main()
