"""A link for task tests: it records every command a task hands it and answers on a schedule,
through a real signal hub, as the link's analysis thread does."""
import threading

import pytest
from tarvik.system.event import Event
from tarvik.system.state import State, SysState

ACK = SysState.P_Ack_GetFormation
OWN = object()        # stands for the command's own token in a schedule
NEVER = ()            # a schedule without replies


class FakeLink:
    """`answers[n]` lists the replies to the n-th send (0, 1, ...), `default` those of a send
    without an entry; each reply is (delay_s, token, result), OWN standing for the command's
    token. A delay of 0 answers inside _send_command, before the task has begun to wait.
    `send_result` is what _send_command returns (None: sent; False or -1: not sent)."""

    def __init__(self, answers=None, default=((0, OWN, 255),), send_result=None):
        self._event = Event()
        self.commands = []
        self.answers = dict(answers or {})
        self.default = default
        self.send_result = send_result
        self._timers = []

    def _send_command(self, command):
        n = len(self.commands)
        data = command.get_data()
        self.commands.append((command.get_command(), data))
        for delay, token, result in self.answers.get(n, self.default):
            token = data.get("token") if token is OWN else token
            if delay == 0:
                self.ack(token, result)
            else:
                timer = threading.Timer(delay, self.ack, (token, result))
                timer.start()
                self._timers.append(timer)
        return self.send_result

    def ack(self, token, result):
        data = {"plane_id": 1, "token": token, "result": result, "type": 0, "cmd": 0}
        self._event.create_signal(ACK, State(ACK, data))

    def close(self):
        for timer in self._timers:
            timer.cancel()
            timer.join()

    @property
    def tokens(self):
        return [data.get("token") for _, data in self.commands]


@pytest.fixture
def links():
    """Makes fake links (keyword arguments of FakeLink) and stops their late replies afterwards."""
    made = []

    def make(**kw):
        link = FakeLink(**kw)
        made.append(link)
        return link

    yield make
    for link in made:
        link.close()
