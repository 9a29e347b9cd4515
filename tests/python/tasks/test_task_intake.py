"""A task whose acknowledgement comes back through the real telemetry intake: the command is
encoded by the command encoding, the drone's FORMATION_CMD_ACK frame is read by the frame
reader on its own thread and signalled on the hub the task subscribed to."""
import threading

import pytest
import tarvik.orvo.mavlink as mavlink
from tarvik import _testing
from tarvik.orvo import taskprocessor as tp
from tarvik.orvo.mavanalyzer import MavAnalyzer
from tarvik.system.buffer import Buffer
from tarvik.system.event import Event

import telemetry_support as tf

pytestmark = pytest.mark.timeout(60)


class IntakeLink:
    """Sends by encoding the command; answers by feeding the drone's reply to a running intake."""

    def __init__(self, result):
        self._event = Event()
        self.result = result
        self.frames = []
        self.buffer = Buffer()
        self.reader = MavAnalyzer(self.buffer)
        self.thread = threading.Thread(target=self.reader.run, args=(self._event,))
        self.thread.start()

    def _send_command(self, command):
        data = command.get_data()
        self.frames.append(_testing.encode_command_cpp(command.get_command(), data))
        self.buffer.set_data(tf.frame("FORMATION_CMD_ACK", id=1, token=data["token"], cmd=1, result=self.result))

    def close(self):
        self.reader.stop_get_msg()
        self.thread.join(5)
        assert not self.thread.is_alive()


@pytest.mark.parametrize("result,done", [(255, True), (242, True), (240, False)])
def test_acknowledgement_through_the_intake(result, done):
    # Every send is answered: the task's own waits, which a reply read late on a loaded machine
    # cannot outlast (a shortened one could, and the resend would look like a lost reply).
    link = IntakeLink(result)
    try:
        task = tp.TaskProcessorFactory.get_task_processor(
            link, tp.UserTask.S_Fly_Forward, {"plane_id": 1, "distance": 30, "led": 0})
        assert task.work() is done
    finally:
        link.close()
    assert len(link.frames) == (1 if done else 2)
    codec = mavlink.MAVLink(None)
    sent = codec.decode(bytearray(link.frames[0]))
    assert sent.get_type() == "FORMATION_CMD"
    assert sent.token == tp.Token()._token
